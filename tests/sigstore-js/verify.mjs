// Verifies one Sigstore bundle with the public JavaScript verifier, as an
// outside check of the bundles the tests' private PKI makes.
//   node verify.mjs <trusted root> <bundle> <artifact file or "-"> <SAN> <issuer>
// Prints "OK" and exits 0 when the bundle verifies; otherwise the reason and 1.
import fs from 'node:fs';
import { Verifier, toSignedEntity, toTrustMaterial } from '@sigstore/verify';
import { bundleFromJSON } from '@sigstore/bundle';
import { TrustedRoot } from '@sigstore/protobuf-specs';

const [rootPath, bundlePath, artifactPath, san, issuer] = process.argv.slice(2);
try {
  const root = TrustedRoot.fromJSON(JSON.parse(fs.readFileSync(rootPath, 'utf8')));
  const bundle = bundleFromJSON(JSON.parse(fs.readFileSync(bundlePath, 'utf8')));
  const artifact = artifactPath && artifactPath !== '-' ? fs.readFileSync(artifactPath) : undefined;
  const verifier = new Verifier(toTrustMaterial(root), { ctlogThreshold: 1, tlogThreshold: 1, tsaThreshold: 0 });
  verifier.verify(toSignedEntity(bundle, artifact), { subjectAlternativeName: san, extensions: { issuer } });
  console.log('OK');
} catch (e) {
  console.log(`${e.code || e.name}: ${e.message}`);
  process.exit(1);
}
