#!/usr/bin/env python3
"""A fake STS for tests: checks each request's SigV4 signature with
botocore's own signer and answers GetWebIdentityToken.

usage: fake_sts.py ACCESS_KEY SECRET_KEY SESSION_TOKEN EXPIRATION

Prints "port N" once listening on 127.0.0.1, then one JSON line per request
it accepted: the form parameters. Tokens are "token-1", "token-2", ...
The audience "no-expiry" gets an answer without an expiration, "no-token"
one without a token.
"""
import http.server
import json
import sys
import urllib.parse

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

ACCESS, SECRET, TOKEN, EXPIRATION = sys.argv[1:5]
count = 0


def error(handler, status, code, message):
    body = ("<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code><Message>%s</Message></Error>"
            "</ErrorResponse>" % (code, message)).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "text/xml")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        global count
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        auth = self.headers.get("Authorization", "")
        try:
            fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
            access, date, region, service, _ = fields["Credential"].split("/")
            signed = fields["SignedHeaders"].split(";")
        except Exception:
            return error(self, 403, "IncompleteSignature", "no signature")
        if access != ACCESS or service != "sts":
            return error(self, 403, "InvalidClientTokenId", "unknown key")
        headers = {h: self.headers.get(h) for h in signed}
        req = AWSRequest(method="POST", url="http://%s%s" % (self.headers.get("Host"), self.path), data=body,
                         headers=headers)
        req.context["timestamp"] = self.headers.get("X-Amz-Date")
        signer = SigV4Auth(Credentials(ACCESS, SECRET, TOKEN), "sts", region)
        want = signer.signature(signer.string_to_sign(req, signer.canonical_request(req)), req)
        if want != fields["Signature"] or req.context["timestamp"][:8] != date:
            return error(self, 403, "SignatureDoesNotMatch", "signature mismatch")
        if "x-amz-security-token" not in signed or self.headers.get("X-Amz-Security-Token") != TOKEN:
            return error(self, 403, "InvalidClientTokenId", "session token missing")
        params = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        params["_region"] = region
        print(json.dumps(params, sort_keys=True), flush=True)
        if params.get("Action") != "GetWebIdentityToken":
            return error(self, 400, "InvalidAction", "unknown action")
        count += 1
        audience = params.get("Audience.member.1")
        result = ""
        if audience != "no-token":
            result += "<WebIdentityToken>token-%d</WebIdentityToken>" % count
        if audience != "no-expiry":
            result += "<Expiration>%s</Expiration>" % EXPIRATION
        out = ('<GetWebIdentityTokenResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">'
               "<GetWebIdentityTokenResult>%s</GetWebIdentityTokenResult>"
               "<ResponseMetadata><RequestId>r-%d</RequestId></ResponseMetadata>"
               "</GetWebIdentityTokenResponse>" % (result, count)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
