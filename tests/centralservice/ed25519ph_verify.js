// Verifies one Ed25519ph signature with @noble/curves, independently of the
// agent's own signer. Exit status 0 when valid, 1 when not, 2 on misuse.
//   node ed25519ph_verify.js NPM_DIR PUB_B64 MSG_B64 SIG_B64 CONTEXT
'use strict';
const path = require('path');
const [npmDir, pub, msg, sig, context] = process.argv.slice(2);
if (!context) process.exit(2);
const { ed25519ph } = require(path.join(npmDir, 'node_modules', '@noble', 'curves', 'ed25519'));
let ok = false;
try {
  ok = ed25519ph.verify(Buffer.from(sig, 'base64'), Buffer.from(msg, 'base64'), Buffer.from(pub, 'base64'),
                        { context: Buffer.from(context, 'utf8') });
} catch (e) {
  ok = false;
}
process.exit(ok ? 0 : 1);
