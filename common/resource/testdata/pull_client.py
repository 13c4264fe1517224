"""An independent client of the resource Source service, for tests.

It generates its own stubs from the service's .proto with grpc_tools, pulls
one session from a server on a Unix socket, checks every chunk against its
key (v0: + SHA-256 of the bytes) and prints a JSON summary on stdout.

    pull_client.py <proto root> <socket path> <kind,kind> [<known key> ...]
"""
import hashlib
import importlib
import json
import os
import sys
import tempfile
import zlib

import grpc
from grpc_tools import protoc


def load_stubs(proto_root):
    out = tempfile.mkdtemp(prefix="pull-client-")
    rel = "private/common/api/resource/v1/api.proto"
    rc = protoc.main(["protoc", "-I" + proto_root, "--python_out=" + out, "--grpc_python_out=" + out,
                      os.path.join(proto_root, rel)])
    if rc != 0:
        raise SystemExit("protoc failed")
    sys.path.insert(0, out)
    pb = importlib.import_module("private.common.api.resource.v1.api_pb2")
    rpc = importlib.import_module("private.common.api.resource.v1.api_pb2_grpc")
    return pb, rpc


def main():
    proto_root, sock, kinds = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
    known = sys.argv[4:]
    pb, rpc = load_stubs(proto_root)
    channel = grpc.insecure_channel("unix:" + sock)
    stub = rpc.SourceStub(channel)

    first = pb.SinkRequest(supported_kinds=kinds, known_chunk_keys=known, more=False)
    call = stub.PullResources(iter([first]), timeout=30)
    responses = []
    for resp in call:
        responses.append(resp)
        if not resp.more:
            break
    call.cancel()

    errors = []
    chunks = {}
    for i, resp in enumerate(responses):
        if i > 0 and len(resp.resources) > 0:
            errors.append("resources in response %d" % i)
        data = zlib.decompress(resp.compressed_new_chunk_data)
        if len(resp.new_chunk_keys) != len(resp.new_chunk_sizes):
            errors.append("keys and sizes differ in response %d" % i)
        off = 0
        for key, size in zip(resp.new_chunk_keys, resp.new_chunk_sizes):
            b = data[off:off + size]
            off += size
            if "v0:" + hashlib.sha256(b).hexdigest() != key:
                errors.append("chunk %s does not match its key" % key)
            if key in known:
                errors.append("known chunk %s sent" % key)
            chunks[key] = b
        if off != len(data):
            errors.append("response %d carries %d bytes for %d announced" % (i, len(data), off))
    resources = []
    for r in responses[0].resources if responses else []:
        for k in r.chunk_keys:
            if k not in chunks and k not in known:
                errors.append("resource %s/%s lacks chunk %s" % (r.kind, r.version, k))
        resources.append({"kind": r.kind, "version": r.version,
                          "digest": hashlib.sha256(b"".join(chunks.get(k, b"") for k in r.chunk_keys)).hexdigest()
                          if all(k in chunks for k in r.chunk_keys) else ""})
    json.dump({"responses": len(responses), "more": [r.more for r in responses], "resources": resources,
               "newChunks": len(chunks), "errors": errors}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
