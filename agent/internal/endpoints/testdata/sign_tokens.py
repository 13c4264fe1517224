#!/usr/bin/python3
"""Signs the JWT-SVID validation cases with PyJWT, independently of the agent.

Reads the keys from the directory given and prints "<case> <audience> <token>"
lines for the workload client's "validate" command.
"""
import base64
import json
import os
import sys
import time

import jwt

d = sys.argv[1]


def key(name):
    with open(os.path.join(d, name + ".pem")) as f:
        return f.read()


now = int(time.time())
own = "spiffe://example.org/workload"


def es256(pem, kid, claims):
    return jwt.encode(claims, pem, algorithm="ES256", headers={"kid": kid, "typ": "JWT"})


def unsigned(claims):
    enc = lambda o: base64.urlsafe_b64encode(json.dumps(o).encode()).rstrip(b"=").decode()
    return enc({"alg": "none", "kid": "k1"}) + "." + enc(claims) + "."


cases = [
    ("good", "test-audience", es256(key("k1"), "k1", {"sub": own, "aud": ["test-audience"], "exp": now + 300,
                                                 "iat": now, "custom": "x"})),
    ("federated", "test-audience", es256(key("f1"), "f1", {"sub": "spiffe://federated.test/w", "aud": "test-audience",
                                                      "exp": now + 300})),
    ("expired", "test-audience", es256(key("k1"), "k1", {"sub": own, "aud": "test-audience", "exp": now - 600})),
    ("wrong_audience", "test-audience", es256(key("k1"), "k1", {"sub": own, "aud": "other", "exp": now + 300})),
    ("wrong_key", "test-audience", es256(key("stranger"), "k1", {"sub": own, "aud": "test-audience", "exp": now + 300})),
    ("unknown_trust_domain", "test-audience", es256(key("k1"), "k1", {"sub": "spiffe://elsewhere.test/w",
                                                                 "aud": "test-audience", "exp": now + 300})),
    ("no_exp", "test-audience", es256(key("k1"), "k1", {"sub": own, "aud": "test-audience"})),
    ("alg_none", "test-audience", unsigned({"sub": own, "aud": "test-audience", "exp": now + 300})),
]
for name, aud, token in cases:
    print(name, aud, token)
