// An independent Broker API client: Node grpc-js over mutual TLS on a Unix
// socket. Reads a JSON plan (argv[2]) and prints one JSON result per call:
//   {"socket": "...", "ca": "ca.pem", "cert": "c.pem", "key": "c.key",
//    "proto": ".../brokerapi/api.proto", "reflectionProtos": "/usr/share/grpc-proto",
//    "calls": [{"kind": "fetch", "metadata": {"broker.spiffe.io": ["true"]},
//               "request": {"audience": ["a"], "reference": {"reference": {"type_url": "...", "value_hex": "..."}}}},
//              {"kind": "reflect", "version": "v1", "request": {"list_services": ""}}]}
// A call may name its own "cert" and "key".
// Result: {"code": <gRPC code>, "details": "...", "response": {...}}.
'use strict';
const fs = require('fs');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const opts = {keepCase: true, longs: String, enums: String, defaults: false, oneofs: true, bytes: String};

const broker = grpc.loadPackageDefinition(loader.loadSync(plan.proto, opts)).spiffe.broker;
const refl = {};
for (const v of ['v1', 'v1alpha']) {
  const file = path.join(plan.reflectionProtos, 'grpc/reflection', v, 'reflection.proto');
  refl[v] = grpc.loadPackageDefinition(loader.loadSync(file, opts)).grpc.reflection[v];
}

function creds(call) {
  const cert = call.cert || plan.cert;
  const key = call.key || plan.key;
  return grpc.credentials.createSsl(fs.readFileSync(plan.ca), fs.readFileSync(key), fs.readFileSync(cert), {
    // An X.509-SVID names its holder by URI, not by host name.
    checkServerIdentity: () => undefined,
  });
}

function metadata(m) {
  const md = new grpc.Metadata();
  for (const [k, vs] of Object.entries(m || {})) for (const v of vs) md.add(k, v);
  return md;
}

function fixRequest(req) {
  const r = JSON.parse(JSON.stringify(req || {}));
  const any = r.reference && r.reference.reference;
  if (any && any.value_hex !== undefined) {
    any.value = Buffer.from(any.value_hex, 'hex');
    delete any.value_hex;
  }
  return r;
}

function once(call) {
  return new Promise((resolve) => {
    const target = 'unix://' + plan.socket;
    const deadline = Date.now() + 10000;
    if (call.kind === 'fetch') {
      const client = new broker.API(target, creds(call));
      client.FetchJWTSVID(fixRequest(call.request), metadata(call.metadata), {deadline}, (err, resp) => {
        client.close();
        resolve(err ? {code: err.code, details: err.details} : {code: 0, response: resp});
      });
    } else if (call.kind === 'reflect') {
      const client = new refl[call.version].ServerReflection(target, creds(call));
      const s = client.ServerReflectionInfo(metadata(call.metadata), {deadline});
      let got = null;
      s.on('data', (d) => {
        got = d;
        s.end();
      });
      s.on('error', (err) => {
        client.close();
        resolve({code: err.code, details: err.details});
      });
      s.on('end', () => {
        client.close();
        resolve({code: 0, response: got});
      });
      s.write(call.request);
    } else if (call.kind === 'subscribe_x509_bundles') {
      const client = new broker.API(target, creds(call));
      const s = client.SubscribeToX509Bundles(fixRequest(call.request), metadata(call.metadata), {deadline});
      let done = false;
      s.on('data', (d) => {
        if (done) return;
        done = true;
        s.cancel();
        client.close();
        resolve({code: 0, response: {bundles: Object.keys(d.bundles || {})}});
      });
      s.on('error', (err) => {
        if (done) return;
        done = true;
        client.close();
        resolve({code: err.code, details: err.details});
      });
    }
  });
}

(async () => {
  const out = [];
  for (const c of plan.calls) out.push(await once(c));
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(0);
})();
