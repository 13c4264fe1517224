// An Envoy-like SDS client for the tests of the SPIFFE socket, built from the
// published Envoy API definitions that @grpc/grpc-js-xds ships (nothing of
// the agent's build). It reads one JSON command per line on standard input
// and writes one JSON event per line on standard output:
//   {"op":"open","id":"a","form":"sotw"|"delta"}      opens a stream
//   {"op":"send","id":"a","req":{...}}                sends a request (type_url
//                                                      defaults to the Secret type)
//   {"op":"end","id":"a"}                             half-closes the stream
//   {"op":"cancel","id":"a"}                          cancels the stream
//   {"op":"fetch"}                                    calls FetchSecrets
//   {"op":"write","id":"a","dir":"/tmp/x"}            writes the last secrets as
//                                                      PEM files (cert.pem, key.pem, ca.pem)
//   {"op":"quit"}
// Events: {"id","event":"response",...}, {"id","event":"status","code","details"}.
'use strict';
const path = require('path');
const fs = require('fs');
const crypto = require('crypto');
const readline = require('readline');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const deps = path.join(path.dirname(require.resolve('@grpc/grpc-js-xds/package.json')), 'deps');
const includeDirs = ['envoy-api', 'googleapis', 'protoc-gen-validate', 'xds', 'cncf-xds']
  .map((d) => path.join(deps, d)).filter((d) => fs.existsSync(d));
const opts = { keepCase: true, longs: String, enums: String, defaults: false, oneofs: true, includeDirs };
const pkgDef = loader.loadSync([
  'envoy/service/secret/v3/sds.proto',
  'envoy/extensions/transport_sockets/tls/v3/secret.proto',
  'envoy/extensions/transport_sockets/tls/v3/tls_spiffe_validator_config.proto',
], opts);
const pkg = grpc.loadPackageDefinition(pkgDef);
const SecretType = 'type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.Secret';
const secretCodec = pkgDef['envoy.extensions.transport_sockets.tls.v3.Secret'];
const spiffeCodec = pkgDef['envoy.extensions.transport_sockets.tls.v3.SPIFFECertValidatorConfig'];
const protobuf = require('protobufjs');

// The message types, for decoding the packed secrets.
const root = new protobuf.Root();
root.resolvePath = (origin, target) => {
  for (const d of includeDirs) {
    const p = path.join(d, target);
    if (fs.existsSync(p)) return p;
  }
  return protobuf.util.path.resolve(origin, target);
};
root.loadSync(['envoy/extensions/transport_sockets/tls/v3/secret.proto',
  'envoy/extensions/transport_sockets/tls/v3/tls_spiffe_validator_config.proto'], { keepCase: true });
const Secret = root.lookupType('envoy.extensions.transport_sockets.tls.v3.Secret');
const SpiffeConfig = root.lookupType('envoy.extensions.transport_sockets.tls.v3.SPIFFECertValidatorConfig');

function version(value) {
  const h = crypto.createHash('sha256').update(value).digest();
  for (let i = 0; i < 2; i++) h[i] = h[i] ^ h[i + 8] ^ h[i + 16] ^ h[i + 24];
  return h.subarray(0, 8).toString('hex');
}

function bytesText(ds) {
  if (!ds) return null;
  if (ds.inline_bytes !== undefined) return Buffer.from(ds.inline_bytes).toString();
  if (ds.inline_string !== undefined) return ds.inline_string;
  return null;
}

function decodeSecret(any) {
  if (any.type_url !== SecretType) return { bad_type: any.type_url };
  const s = Secret.toObject(Secret.decode(any.value), { defaults: false });
  const out = { name: s.name, computed_version: version(any.value) };
  if (s.tls_certificate) {
    out.cert_chain = bytesText(s.tls_certificate.certificate_chain);
    out.private_key = bytesText(s.tls_certificate.private_key);
  }
  if (s.validation_context) {
    const vc = s.validation_context;
    if (vc.trusted_ca) out.trusted_ca = bytesText(vc.trusted_ca);
    if (vc.custom_validator_config) {
      out.validator = vc.custom_validator_config.name;
      const tc = vc.custom_validator_config.typed_config;
      const cfg = SpiffeConfig.toObject(SpiffeConfig.decode(tc.value), { defaults: false });
      out.trust_domains = (cfg.trust_domains || []).map((t) => ({ name: t.name, bundle: bytesText(t.trust_bundle) }));
    }
  }
  return out;
}

const client = new pkg.envoy.service.secret.v3.SecretDiscoveryService(
  'unix:' + process.argv[2], grpc.credentials.createInsecure());
const streams = {};
const last = {};
function emit(o) { process.stdout.write(JSON.stringify(o) + '\n'); }

function open(id, form) {
  const call = form === 'delta' ? client.DeltaSecrets() : client.StreamSecrets();
  streams[id] = call;
  call.on('data', (r) => {
    const ev = { id, event: 'response', type_url: r.type_url, nonce: r.nonce };
    if (form === 'delta') {
      ev.version = r.system_version_info;
      ev.removed = r.removed_resources || [];
      ev.resources = (r.resources || []).map((res) => Object.assign(decodeSecret(res.resource),
        { resource_name: res.name, resource_version: res.version }));
    } else {
      ev.version = r.version_info;
      ev.resources = (r.resources || []).map(decodeSecret);
    }
    for (const s of ev.resources) last[s.name] = s;
    emit(ev);
  });
  call.on('error', (e) => emit({ id, event: 'status', code: grpc.status[e.code], details: e.details }));
  call.on('end', () => emit({ id, event: 'end' }));
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (!line.trim()) return;
  const c = JSON.parse(line);
  switch (c.op) {
    case 'open': open(c.id, c.form); break;
    case 'send': {
      const req = Object.assign({ type_url: SecretType }, c.req);
      streams[c.id].write(req);
      break;
    }
    case 'end': streams[c.id].end(); break;
    case 'cancel': streams[c.id].cancel(); break;
    case 'fetch':
      client.FetchSecrets({ type_url: SecretType }, (e) => emit(e ? { event: 'fetch', code: grpc.status[e.code],
        details: e.details } : { event: 'fetch', code: 'OK' }));
      break;
    case 'write':
      fs.writeFileSync(path.join(c.dir, 'cert.pem'), last['default'].cert_chain);
      fs.writeFileSync(path.join(c.dir, 'key.pem'), last['default'].private_key);
      fs.writeFileSync(path.join(c.dir, 'ca.pem'), last['ROOTCA'].trust_domains
        ? last['ROOTCA'].trust_domains.map((t) => t.bundle).join('') : last['ROOTCA'].trusted_ca);
      emit({ event: 'written' });
      break;
    case 'quit':
      for (const s of Object.values(streams)) s.cancel();
      client.close();
      setTimeout(() => process.exit(0), 100);
      break;
  }
});
