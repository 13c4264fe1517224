#!/usr/bin/python3
"""Signs the JWT-SVID test tokens with PyJWT, independently of the agent's
code. Writes keys.json ({kid: public PEM}) and tokens.json ({case: token})
into the directory given as the only argument."""
import json
import sys
import time

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

out = sys.argv[1]
now = int(time.time())
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ec_keys = {"ES256": ec.generate_private_key(ec.SECP256R1()),
           "ES384": ec.generate_private_key(ec.SECP384R1()),
           "ES512": ec.generate_private_key(ec.SECP521R1())}
ed_key = ed25519.Ed25519PrivateKey.generate()
other_rsa = rsa.generate_private_key(public_exponent=65537, key_size=2048)


def pub(k):
    return k.public_key().public_bytes(serialization.Encoding.PEM,
                                       serialization.PublicFormat.SubjectPublicKeyInfo).decode()


keys = {"rsa": pub(rsa_key), "ed": pub(ed_key)}
keys.update({alg: pub(k) for alg, k in ec_keys.items()})

base = {"sub": "spiffe://example.org/workload", "aud": ["a1", "a2"], "exp": now + 300, "iat": now}


def sign(claims, key, alg, kid):
    headers = {"kid": kid} if kid is not None else {}
    return jwt.encode(claims, key, algorithm=alg, headers=headers)


tokens = {}
for alg in ["RS256", "RS384", "RS512", "PS256", "PS384", "PS512"]:
    tokens[alg] = sign(base, rsa_key, alg, "rsa")
for alg, k in ec_keys.items():
    tokens[alg] = sign(base, k, alg, alg)
tokens["HS256"] = sign(base, "secret-secret-secret-secret-1234", "HS256", "rsa")
tokens["EdDSA"] = sign(base, ed_key, "EdDSA", "ed")
tokens["no_kid"] = sign(base, rsa_key, "RS256", None)
tokens["no_sub"] = sign({k: v for k, v in base.items() if k != "sub"}, rsa_key, "RS256", "rsa")
tokens["bad_sub"] = sign(dict(base, sub="https://example.org/x"), rsa_key, "RS256", "rsa")
tokens["unknown_td"] = sign(dict(base, sub="spiffe://other.org/w"), rsa_key, "RS256", "rsa")
tokens["unknown_kid"] = sign(base, rsa_key, "RS256", "nope")
tokens["wrong_key"] = sign(base, other_rsa, "RS256", "rsa")
tokens["expired_30s"] = sign(dict(base, exp=now - 30), rsa_key, "RS256", "rsa")
tokens["expired_61s"] = sign(dict(base, exp=now - 61), rsa_key, "RS256", "rsa")
tokens["no_exp"] = sign({k: v for k, v in base.items() if k != "exp"}, rsa_key, "RS256", "rsa")
tokens["not_yet"] = sign(dict(base, nbf=now + 120), rsa_key, "RS256", "rsa")
tokens["single_aud"] = sign(dict(base, aud="a1"), rsa_key, "RS256", "rsa")
tokens["extra"] = sign(dict(base, custom={"nested": [1, 2]}, tenant="t1"), rsa_key, "RS256", "rsa")
# Key type of another algorithm family under the same kid.
tokens["es_with_rsa_kid"] = sign(base, ec_keys["ES256"], "ES256", "rsa")
tokens["alg_none"] = jwt.encode(base, None, algorithm="none", headers={"kid": "rsa"})

with open(out + "/keys.json", "w") as f:
    json.dump(keys, f)
with open(out + "/tokens.json", "w") as f:
    json.dump(tokens, f)
