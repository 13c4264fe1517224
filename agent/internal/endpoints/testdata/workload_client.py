#!/usr/bin/python3
"""An independent SPIFFE Workload API client for the tests of the SPIFFE socket.

It shares nothing with the agent's build: the stubs are generated at run time
from the public Workload API definition below. Each command prints one JSON
object per line (a response or the call's final status) and flushes at once,
so the test can act between responses.
"""
import base64
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time

WORKLOAD_PROTO = r'''
syntax = "proto3";

import "google/protobuf/struct.proto";

message X509SVIDRequest {}
message X509SVIDResponse {
  repeated X509SVID svids = 1;
  repeated bytes crl = 2;
  map<string, bytes> federated_bundles = 3;
}
message X509SVID {
  string spiffe_id = 1;
  bytes x509_svid = 2;
  bytes x509_svid_key = 3;
  bytes bundle = 4;
  string hint = 5;
}
message X509BundlesRequest {}
message X509BundlesResponse {
  repeated bytes crl = 1;
  map<string, bytes> bundles = 2;
}
message JWTSVIDRequest {
  repeated string audience = 1;
  string spiffe_id = 2;
}
message JWTSVIDResponse { repeated JWTSVID svids = 1; }
message JWTSVID {
  string spiffe_id = 1;
  string svid = 2;
  string hint = 3;
}
message JWTBundlesRequest {}
message JWTBundlesResponse { map<string, bytes> bundles = 1; }
message ValidateJWTSVIDRequest {
  string audience = 1;
  string svid = 2;
}
message ValidateJWTSVIDResponse {
  string spiffe_id = 1;
  google.protobuf.Struct claims = 2;
}
message WITSVIDRequest { string spiffe_id = 1; }
message WITSVIDResponse { repeated WITSVID svids = 1; }
message WITSVID {
  string spiffe_id = 1;
  string wit_svid = 2;
  string wit_svid_key = 3;
  string hint = 4;
}
message WITBundlesRequest {}
message WITBundlesResponse { map<string, string> bundles = 1; }
service SpiffeWorkloadAPI {
  rpc FetchX509SVID(X509SVIDRequest) returns (stream X509SVIDResponse);
  rpc FetchX509Bundles(X509BundlesRequest) returns (stream X509BundlesResponse);
  rpc FetchJWTSVID(JWTSVIDRequest) returns (JWTSVIDResponse);
  rpc FetchJWTBundles(JWTBundlesRequest) returns (stream JWTBundlesResponse);
  rpc ValidateJWTSVID(ValidateJWTSVIDRequest) returns (ValidateJWTSVIDResponse);
  rpc FetchWITSVID(WITSVIDRequest) returns (stream WITSVIDResponse);
  rpc FetchWITBundles(WITBundlesRequest) returns (stream WITBundlesResponse);
}
'''

SECURITY_HEADER = (("workload.spiffe.io", "true"),)

# The Secret Discovery Service messages as the published Envoy API numbers
# their fields; only the fields the tests send or read.
SDS_PROTO = r'''
syntax = "proto3";

package envoy.service.secret.v3;

import "google/protobuf/any.proto";

message Status {
  int32 code = 1;
  string message = 2;
}
message DiscoveryRequest {
  string version_info = 1;
  repeated string resource_names = 3;
  string type_url = 4;
  string response_nonce = 5;
  Status error_detail = 6;
}
message DiscoveryResponse {
  string version_info = 1;
  repeated google.protobuf.Any resources = 2;
  string type_url = 4;
  string nonce = 5;
}
message DeltaDiscoveryRequest {
  string type_url = 2;
  repeated string resource_names_subscribe = 3;
  repeated string resource_names_unsubscribe = 4;
  string response_nonce = 6;
  Status error_detail = 7;
}
message Resource {
  string version = 1;
  google.protobuf.Any resource = 2;
  string name = 3;
}
message DeltaDiscoveryResponse {
  string system_version_info = 1;
  repeated Resource resources = 2;
  string type_url = 4;
  string nonce = 5;
  repeated string removed_resources = 6;
}
service SecretDiscoveryService {
  rpc DeltaSecrets(stream DeltaDiscoveryRequest) returns (stream DeltaDiscoveryResponse);
  rpc StreamSecrets(stream DiscoveryRequest) returns (stream DiscoveryResponse);
}
'''
SECRET_TYPE = "type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.Secret"


def load_stubs(name="workload", text=WORKLOAD_PROTO):
    d = tempfile.mkdtemp(prefix="wlclient")
    with open(os.path.join(d, name + ".proto"), "w") as f:
        f.write(text)
    from grpc_tools import protoc
    import grpc_tools
    include = os.path.join(os.path.dirname(grpc_tools.__file__), "_proto")
    args = ["protoc", "-I" + d, "-I" + include, "--python_out=" + d, "--grpc_python_out=" + d,
            os.path.join(d, name + ".proto")]
    if not os.path.isdir(include):
        args = ["protoc", "-I" + d, "-I/usr/include", "--python_out=" + d, "--grpc_python_out=" + d,
                os.path.join(d, name + ".proto")]
    if protoc.main(args) != 0:
        raise SystemExit("protoc failed")
    sys.path.insert(0, d)
    return importlib.import_module(name + "_pb2"), importlib.import_module(name + "_pb2_grpc")


def out(obj):
    sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
    sys.stdout.flush()


def status(err):
    return {"code": err.code().name, "details": err.details()}


def b64(b):
    return base64.b64encode(b).decode()


def der_certs(blob):
    """Splits concatenated DER certificates."""
    certs = []
    while blob:
        # SEQUENCE with a long-form length (certificates are longer than 127 bytes).
        assert blob[0] == 0x30
        n = blob[1] & 0x7F
        length = int.from_bytes(blob[2:2 + n], "big") if blob[1] & 0x80 else blob[1]
        total = 2 + (n if blob[1] & 0x80 else 0) + length
        certs.append(blob[:total])
        blob = blob[total:]
    return certs


def key_matches(key_der, chain):
    """Whether the PKCS#8 private key is the one the leaf certificate holds."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    try:
        key = serialization.load_der_private_key(key_der, None)
        leaf = x509.load_der_x509_certificate(der_certs(chain)[0])
    except (ValueError, IndexError, AssertionError):
        return False
    spki = lambda k: k.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return spki(key.public_key()) == spki(leaf.public_key())


def openssl_verify(leaf_chain, bundle, workdir):
    import ssl
    chain = der_certs(leaf_chain)
    roots = der_certs(bundle)
    with open(os.path.join(workdir, "leaf.pem"), "w") as f:
        f.write(ssl.DER_cert_to_PEM_cert(chain[0]))
    with open(os.path.join(workdir, "untrusted.pem"), "w") as f:
        f.write("".join(ssl.DER_cert_to_PEM_cert(c) for c in chain[1:]))
    with open(os.path.join(workdir, "bundle.pem"), "w") as f:
        f.write("".join(ssl.DER_cert_to_PEM_cert(c) for c in roots))
    args = ["openssl", "verify", "-CAfile", os.path.join(workdir, "bundle.pem")]
    if len(chain) > 1:
        args += ["-untrusted", os.path.join(workdir, "untrusted.pem")]
    args.append(os.path.join(workdir, "leaf.pem"))
    r = subprocess.run(args, capture_output=True, text=True)
    text = subprocess.run(["openssl", "x509", "-noout", "-serial", "-ext", "subjectAltName", "-in",
                           os.path.join(workdir, "leaf.pem")], capture_output=True, text=True).stdout
    return r.returncode == 0, r.stdout + r.stderr, text


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def jwk_public_key(jwk):
    """The public key of a JWK (EC P-256/P-384/P-521 or Ed25519)."""
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519
    if jwk["kty"] == "EC":
        curve = {"P-256": ec.SECP256R1(), "P-384": ec.SECP384R1(), "P-521": ec.SECP521R1()}[jwk["crv"]]
        return ec.EllipticCurvePublicNumbers(int.from_bytes(b64url_decode(jwk["x"]), "big"),
                                             int.from_bytes(b64url_decode(jwk["y"]), "big"), curve).public_key()
    if jwk["kty"] == "OKP" and jwk["crv"] == "Ed25519":
        return ed25519.Ed25519PublicKey.from_public_bytes(b64url_decode(jwk["x"]))
    raise ValueError("unsupported key type " + jwk["kty"])


def jwk_private_matches(private_jwk, public_jwk):
    """Whether the private JWK's secret gives the public JWK's key."""
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519
    from cryptography.hazmat.primitives import serialization
    if private_jwk.get("kty") != public_jwk.get("kty") or private_jwk.get("crv") != public_jwk.get("crv"):
        return False
    if private_jwk["kty"] == "EC":
        curve = {"P-256": ec.SECP256R1(), "P-384": ec.SECP384R1(), "P-521": ec.SECP521R1()}[private_jwk["crv"]]
        numbers = ec.derive_private_key(int.from_bytes(b64url_decode(private_jwk["d"]), "big"),
                                        curve).public_key().public_numbers()
        return (numbers.x == int.from_bytes(b64url_decode(public_jwk["x"]), "big") and
                numbers.y == int.from_bytes(b64url_decode(public_jwk["y"]), "big"))
    raw = ed25519.Ed25519PrivateKey.from_private_bytes(b64url_decode(private_jwk["d"])).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return raw == b64url_decode(public_jwk["x"])


def verify_jws(token, keys):
    """Checks a compact JWS against a JWK set document's keys by "kid";
    returns (ok, why, header, claims)."""
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, utils
    parts = token.split(".")
    if len(parts) != 3:
        return False, "not a compact JWS", {}, {}
    header = json.loads(b64url_decode(parts[0]))
    claims = json.loads(b64url_decode(parts[1]))
    found = [k for k in keys.get("keys", []) if k.get("kid") == header.get("kid")]
    if not found:
        return False, "no key %r in the bundle" % header.get("kid"), header, claims
    key = jwk_public_key(found[0])
    data = (parts[0] + "." + parts[1]).encode()
    sig = b64url_decode(parts[2])
    try:
        if header.get("alg") in ("ES256", "ES384", "ES512"):
            half = len(sig) // 2
            der = utils.encode_dss_signature(int.from_bytes(sig[:half], "big"), int.from_bytes(sig[half:], "big"))
            digest = {"ES256": hashes.SHA256(), "ES384": hashes.SHA384(), "ES512": hashes.SHA512()}[header["alg"]]
            key.verify(der, data, ec.ECDSA(digest))
        elif header.get("alg") == "EdDSA":
            key.verify(sig, data)
        else:
            return False, "unexpected algorithm %r" % header.get("alg"), header, claims
    except InvalidSignature:
        return False, "bad signature", header, claims
    return True, "", header, claims


def orphan_jwtsvid(sock, delay):
    """A process connects, hands its connection to a child and exits (and is
    reaped) while the child's FetchJWTSVID is being attested. Nothing of gRPC
    is loaded before the forks."""
    import socket
    import threading
    go_r, go_w = os.pipe()
    done_r, done_w = os.pipe()
    first = os.fork()
    if first == 0:
        os.close(done_r)
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.connect(sock)
        time.sleep(0.3)  # accepted and identified as this process
        if os.fork():
            os.close(done_w)
            os.close(go_w)
            os.read(go_r, 1)
            os._exit(0)
        os.close(go_r)
        child_call(conn, delay, go_w)
        os._exit(0)
    os.close(go_r)
    os.close(done_w)
    os.close(go_w)
    os.waitpid(first, 0)  # the connecting process is gone for good
    os.read(done_r, 1)    # until the child has answered


def child_call(conn, delay, go_w):
    import socket
    import threading
    relay_path = os.path.join(tempfile.mkdtemp(prefix="wlrelay"), "relay.sock")
    lis = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lis.bind(relay_path)
    lis.listen(1)

    def pump(src, dst):
        try:
            while True:
                b = src.recv(65536)
                if not b:
                    break
                dst.sendall(b)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def relay():
        c, _ = lis.accept()
        threading.Thread(target=pump, args=(c, conn), daemon=True).start()
        pump(conn, c)

    threading.Thread(target=relay, daemon=True).start()
    import grpc
    pb, rpc = load_stubs()
    stub = rpc.SpiffeWorkloadAPIStub(grpc.insecure_channel("unix:" + relay_path))
    fut = stub.FetchJWTSVID.future(pb.JWTSVIDRequest(audience=["a"]), metadata=SECURITY_HEADER, timeout=20)
    time.sleep(delay)
    os.write(go_w, b"x")  # the connecting process exits now
    try:
        fut.result()
        out({"code": "OK"})
    except grpc.RpcError as e:
        out(status(e))


def flood(sock):
    """Requests whose values are as large as a message may be: one
    3.9 MB audience, 10,000 audiences, a 3.9 MB requested SPIFFE ID, a token
    with a 1 MB key id, and SDS requests naming 10,000 resources. One line
    per call: its name, code and the length of its status text."""
    import grpc
    pb, rpc = load_stubs()
    opts = [("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)]
    channel = grpc.insecure_channel("unix:" + sock, options=opts)
    stub = rpc.SpiffeWorkloadAPIStub(channel)
    md = SECURITY_HEADER

    def report(name, call):
        try:
            call()
            out({"call": name, "code": "OK"})
        except grpc.RpcError as e:
            out({"call": name, "code": e.code().name, "details_len": len(e.details() or ""),
                 "details": (e.details() or "")[:2048]})

    big = "a" * 3900000
    # As many audiences as a request may carry, one of them long: the log
    # line lists the first few, each cut, and their count.
    many = ["aud-00000-" + "x" * 1990] + ["aud-%05d-" % i + "x" * 130 for i in range(1, 100)]
    report("jwtsvid-big-audience", lambda: stub.FetchJWTSVID(pb.JWTSVIDRequest(audience=[big]), metadata=md, timeout=30))
    report("jwtsvid-many-audiences", lambda: stub.FetchJWTSVID(pb.JWTSVIDRequest(audience=many), metadata=md,
                                                               timeout=30))
    report("jwtsvid-big-id", lambda: stub.FetchJWTSVID(pb.JWTSVIDRequest(audience=["a"], spiffe_id="spiffe://" + big),
                                                       metadata=md, timeout=30))
    # Tokens of the caller's own trust domain, so that validation reaches
    # the key id.
    own = stub.FetchJWTSVID(pb.JWTSVIDRequest(audience=["a"]), metadata=md, timeout=30).svids[0].spiffe_id

    def token(alg, kid):
        enc = lambda obj: base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=")
        claims = {"sub": own, "aud": "a", "exp": int(time.time()) + 600}
        return (enc({"alg": alg, "kid": kid}) + b"." + enc(claims) + b".c2ln").decode()

    for name, svid in (("validate-big-kid", token("ES256", "k" * 1000000)),
                       ("validate-big-alg", token("A" * 1000000, "k"))):
        report(name, lambda: stub.ValidateJWTSVID(pb.ValidateJWTSVIDRequest(audience="a", svid=svid), metadata=md,
                                                  timeout=30))
    report("validate-big-audience", lambda: stub.ValidateJWTSVID(pb.ValidateJWTSVIDRequest(audience=big, svid="x.y.z"),
                                                                 metadata=md, timeout=30))

    spb, srpc = load_stubs("sds", SDS_PROTO)
    sds = srpc.SecretDiscoveryServiceStub(channel)
    names = ["name-%05d-" % i + "n" * 300 for i in range(10000)]

    # 10,000 names are past the stream's bound on names: the request is
    # logged, then refused.
    def sotw():
        yield spb.DiscoveryRequest(type_url=SECRET_TYPE, resource_names=names, version_info=big[:500000])

    def sotw_type():
        yield spb.DiscoveryRequest(type_url="t" * 3000000)

    def delta():
        half = [n[:150] for n in names]
        yield spb.DeltaDiscoveryRequest(type_url=SECRET_TYPE, resource_names_subscribe=half[:1000],
                                        resource_names_unsubscribe=half[:1000])
        yield spb.DeltaDiscoveryRequest(type_url=SECRET_TYPE, resource_names_subscribe=half[:1000],
                                        resource_names_unsubscribe=half[:1000], response_nonce="n" * 1000000,
                                        error_detail=spb.Status(code=3, message="m" * 1000000))

    def delta_characters():
        # Characters that take more room written than they are long: control
        # characters (six bytes each as "\u0001") and four-byte ones.
        yield spb.DeltaDiscoveryRequest(type_url=SECRET_TYPE,
                                        resource_names_subscribe=["%05d" % i + "\x01" * 150 for i in range(10000)],
                                        resource_names_unsubscribe=["%05d" % i + "\U0001F600" * 40
                                                                    for i in range(10000)],
                                        response_nonce="\x02" * 100000,
                                        error_detail=spb.Status(code=3, message="\U0001F600" * 100000))

    report("sds-sotw", lambda: list(sds.StreamSecrets(sotw(), timeout=30)))
    report("sds-sotw-type", lambda: list(sds.StreamSecrets(sotw_type(), timeout=30)))
    report("sds-delta", lambda: list(sds.DeltaSecrets(delta(), timeout=30)))
    report("sds-delta-characters", lambda: list(sds.DeltaSecrets(delta_characters(), timeout=30)))


def main():
    cmd, sock = sys.argv[1], sys.argv[2]
    if cmd == "flood":
        flood(sock)
        return
    if cmd == "orphan-jwtsvid":
        orphan_jwtsvid(sock, float(sys.argv[3]))
        return
    import grpc
    pb, rpc = load_stubs()
    rest = sys.argv[3:]
    channel = grpc.insecure_channel("unix:" + sock)
    stub = rpc.SpiffeWorkloadAPIStub(channel)
    # Further call metadata (a JSON object), e.g. a token for the agent's
    # JWT attestor.
    extra = json.loads(os.environ.get("WORKLOAD_CLIENT_METADATA", "{}"))
    md = SECURITY_HEADER + tuple(sorted(extra.items()))
    workdir = tempfile.mkdtemp(prefix="wlverify")
    try:
        if cmd == "x509":
            count = int(rest[0])
            for resp in stub.FetchX509SVID(pb.X509SVIDRequest(), metadata=md):
                svid = resp.svids[0]
                ok, why, text = openssl_verify(svid.x509_svid, svid.bundle, workdir)
                out({"spiffe_id": svid.spiffe_id, "svids": len(resp.svids), "verified": ok, "why": why,
                     "leaf": text, "key_len": len(svid.x509_svid_key),
                     "key_matches": key_matches(svid.x509_svid_key, svid.x509_svid),
                     "federated": sorted(resp.federated_bundles.keys()),
                     "bundle_certs": len(der_certs(svid.bundle))})
                count -= 1
                if count == 0:
                    break
        elif cmd == "x509bundles":
            count = int(rest[0])
            for resp in stub.FetchX509Bundles(pb.X509BundlesRequest(), metadata=md):
                out({"bundles": {k: len(der_certs(v)) for k, v in resp.bundles.items()}})
                count -= 1
                if count == 0:
                    break
        elif cmd == "jwtbundles":
            for resp in stub.FetchJWTBundles(pb.JWTBundlesRequest(), metadata=md):
                out({"bundles": {k: json.loads(v) for k, v in resp.bundles.items()}})
                break
        elif cmd == "witbundles":
            count = int(rest[0])
            for resp in stub.FetchWITBundles(pb.WITBundlesRequest(), metadata=md):
                out({"bundles": {k: json.loads(v) for k, v in resp.bundles.items()}})
                count -= 1
                if count == 0:
                    break
        elif cmd == "witsvid":
            # N WIT-SVID responses, each checked against the WIT bundles the
            # socket serves: the token's signature by its "kid", and that the
            # key handed over is the one the token confirms ("cnf").
            count = int(rest[0])
            request = pb.WITSVIDRequest(spiffe_id=rest[1] if len(rest) > 1 else "")
            for resp in stub.FetchWITSVID(request, metadata=md):
                bundles = next(iter(stub.FetchWITBundles(pb.WITBundlesRequest(), metadata=md, timeout=10))).bundles
                svid = resp.svids[0]
                td = "spiffe://" + svid.spiffe_id[len("spiffe://"):].split("/")[0]
                keys = json.loads(bundles[td]) if td in bundles else {}
                ok, why, header, claims = verify_jws(svid.wit_svid, keys)
                private_jwk = json.loads(svid.wit_svid_key)
                confirmed = claims.get("cnf", {}).get("jwk", {})
                out({"spiffe_id": svid.spiffe_id, "svids": len(resp.svids), "verified": ok, "why": why,
                     "typ": header.get("typ"), "sub": claims.get("sub"), "claims": sorted(claims.keys()),
                     "key_confirmed": bool(confirmed) and jwk_private_matches(private_jwk, confirmed),
                     "key_private": "d" in private_jwk, "key_alg": private_jwk.get("alg")})
                count -= 1
                if count == 0:
                    break
        elif cmd == "x509-repeat":
            # Fetches one X.509-SVID per new stream, again and again, each
            # verified against the bundle of the same response, until the
            # answers have carried N different bundles and M more fetches
            # were made, or T seconds passed.
            distinct, more, limit = int(rest[0]), int(rest[1]), float(rest[2])
            import hashlib
            seen = []
            after = 0
            start = time.monotonic()
            while time.monotonic() - start < limit:
                asked = time.monotonic()
                try:
                    resp = next(iter(stub.FetchX509SVID(pb.X509SVIDRequest(), metadata=md, timeout=45)))
                except grpc.RpcError as e:
                    out(status(e))
                    time.sleep(0.1)  # the socket opens with the first bundles
                    continue
                svid = resp.svids[0]
                ok, why, text = openssl_verify(svid.x509_svid, svid.bundle, workdir)
                digest = hashlib.sha256(svid.bundle).hexdigest()[:16]
                if digest not in seen:
                    seen.append(digest)
                out({"verified": ok, "why": why, "bundle": digest, "bundles_seen": len(seen),
                     "leaf": hashlib.sha256(der_certs(svid.x509_svid)[0]).hexdigest()[:16],
                     "wait_ms": round((time.monotonic() - asked) * 1000)})
                if len(seen) >= distinct:
                    after += 1
                    if after > more:
                        break
            out({"done": len(seen) >= distinct and after > more, "bundles_seen": len(seen)})
        elif cmd == "jwtsvid-as":
            # FetchJWTSVID asking for a given SPIFFE ID: the response or the
            # status.
            resp = stub.FetchJWTSVID(pb.JWTSVIDRequest(audience=rest[1:], spiffe_id=rest[0]), metadata=md,
                                     timeout=30)
            out({"code": "OK", "spiffe_id": resp.svids[0].spiffe_id})
        elif cmd == "jwtsvid":
            resp = stub.FetchJWTSVID(pb.JWTSVIDRequest(audience=rest), metadata=md)
            out({"spiffe_id": resp.svids[0].spiffe_id, "token": resp.svids[0].svid, "svids": len(resp.svids)})
        elif cmd == "validate":
            # One line per token: "<name> <audience> <token>" on standard input.
            for line in sys.stdin:
                name, audience, token = line.split()
                try:
                    resp = stub.ValidateJWTSVID(pb.ValidateJWTSVIDRequest(audience=audience, svid=token),
                                                metadata=md)
                    out({"case": name, "code": "OK", "spiffe_id": resp.spiffe_id,
                         "claims": sorted(resp.claims.fields.keys())})
                except grpc.RpcError as e:
                    out(dict(case=name, **status(e)))
        elif cmd == "every-method":
            # Every method once; the streams' first answer or status.
            calls = [
                ("FetchX509SVID", lambda: next(iter(stub.FetchX509SVID(pb.X509SVIDRequest(), metadata=md, timeout=5)))),
                ("FetchX509Bundles", lambda: next(iter(stub.FetchX509Bundles(pb.X509BundlesRequest(), metadata=md,
                                                                             timeout=5)))),
                ("FetchJWTBundles", lambda: next(iter(stub.FetchJWTBundles(pb.JWTBundlesRequest(), metadata=md,
                                                                           timeout=5)))),
                ("FetchJWTSVID", lambda: stub.FetchJWTSVID(pb.JWTSVIDRequest(audience=["a"]), metadata=md,
                                                           timeout=5)),
                ("ValidateJWTSVID", lambda: stub.ValidateJWTSVID(pb.ValidateJWTSVIDRequest(audience="a", svid="x"),
                                                                 metadata=md, timeout=5)),
            ]
            for name, call in calls:
                try:
                    call()
                    out({"method": name, "code": "OK"})
                except grpc.RpcError as e:
                    out(dict(method=name, **status(e)))
        elif cmd == "show":
            # What a person wants to see: the X.509-SVID, then a JWT-SVID
            # minted and validated.
            from cryptography import x509
            resp = next(iter(stub.FetchX509SVID(pb.X509SVIDRequest(), metadata=md, timeout=30)))
            svid = resp.svids[0]
            chain = [x509.load_der_x509_certificate(c) for c in der_certs(svid.x509_svid)]
            print("X.509-SVID")
            print("  SPIFFE ID: " + svid.spiffe_id)
            print("  expires:   " + chain[0].not_valid_after.isoformat() + "Z")
            for i, c in enumerate(chain):
                print("  chain[%d]:  subject=%s issuer=%s" % (i, c.subject.rfc4514_string() or "-",
                                                            c.issuer.rfc4514_string() or "-"))
            ok, why, _ = openssl_verify(svid.x509_svid, svid.bundle, workdir)
            print("  verified against the bundle by openssl: " + ("yes" if ok else "NO: " + why.strip()))
            jwt_resp = stub.FetchJWTSVID(pb.JWTSVIDRequest(audience=["demo"]), metadata=md, timeout=30)
            token = jwt_resp.svids[0].svid
            v = stub.ValidateJWTSVID(pb.ValidateJWTSVIDRequest(audience="demo", svid=token), metadata=md, timeout=30)
            print("JWT-SVID")
            print("  SPIFFE ID: " + jwt_resp.svids[0].spiffe_id)
            print("  validated by the agent: SPIFFE ID %s, claims %s" % (
                v.spiffe_id, json.dumps({k: v.claims[k] for k in sorted(v.claims.keys())}, default=str)))
            sys.stdout.flush()
        elif cmd == "no-header":
            try:
                next(iter(stub.FetchX509Bundles(pb.X509BundlesRequest(), timeout=5)))
                out({"code": "OK"})
            except grpc.RpcError as e:
                out(status(e))
        elif cmd == "hold":
            # Opens N X.509-SVID streams, reports once each has its first
            # answer, then waits for every stream's end and reports them.
            n = int(rest[0])
            streams = [stub.FetchX509SVID(pb.X509SVIDRequest(), metadata=md) for _ in range(n)]
            for s in streams:
                next(s)
            out({"open": n})
            ended = {}
            for s in streams:
                try:
                    for _ in s:
                        pass
                    code = "OK"
                except grpc.RpcError as e:
                    code = e.code().name
                ended[code] = ended.get(code, 0) + 1
            out({"ended": ended})
        else:
            raise SystemExit("unknown command " + cmd)
    except grpc.RpcError as e:
        out(status(e))


if __name__ == "__main__":
    main()
