"""The object store as the tests see it: the gateway's settings from the ctest fixture (s3_settings),
the tools' settings for one bucket (store_env), a bucket reached by curl (Store), and the manifest
signing keys and signed manifests that push and every reader of the store use."""

import base64
import hashlib
import json
import os
import re
import subprocess
import unittest


def s3_settings():
    path = os.environ.get("VELKARO_S3_ENV")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("no S3 gateway: run through ctest (fixture s3)")
    with open(path) as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)


MANIFEST_MEMBERS = ("created_at", "archive", "bytes", "sha256", "object", "object_bytes", "object_sha256",
                    "encryption", "recipients")


def make_signing_keys(directory):
    """An Ed25519 signing key (mode 0600) and its public key made by openssl: (signing, verify) paths."""
    signing, verify = os.path.join(directory, "signing-key.pem"), os.path.join(directory, "verify-key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", signing], check=True, capture_output=True)
    os.chmod(signing, 0o600)
    subprocess.run(["openssl", "pkey", "-in", signing, "-pubout", "-out", verify], check=True, capture_output=True)
    return signing, verify


def manifest_text(doc):
    """A store manifest's text as push writes it: its members in push's order, two-space indent."""
    ordered = {k: doc[k] for k in MANIFEST_MEMBERS + ("signature",) if k in doc}
    return json.dumps(ordered, indent=2) + "\n"


def signed_manifest(doc, signing_key):
    """The manifest's text signed by `signing_key` as push signs it, by openssl alone."""
    unsigned = {k: v for k, v in doc.items() if k != "signature"}
    message = signing_key + ".message"  # Ed25519 in openssl signs a file, not a pipe
    with open(message, "w") as f:
        f.write(manifest_text(unsigned))
    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", signing_key, "-in", message],
                               check=True, capture_output=True).stdout
    os.remove(message)
    return manifest_text({**unsigned, "signature": base64.b64encode(signature).decode().rstrip("=")}).encode()


def store_env(s3, bucket, prefix="cp"):
    """The store's settings for the tools, the one place the tests make them: the gateway is
    plain http on loopback, which the tools take only when told."""
    return {"VELKARO_REMOTE": f"s3://{bucket}/{prefix}", "AWS_ACCESS_KEY_ID": s3["S3_ACCESS_KEY"],
            "AWS_SECRET_ACCESS_KEY": s3["S3_SECRET_KEY"], "AWS_REGION": s3["S3_REGION"],
            "AWS_ENDPOINT_URL": s3["S3_ENDPOINT"], "VELKARO_REMOTE_ALLOW_HTTP": "1"}


class Store:
    """The test's own view of one bucket, signed by curl; the keys go to curl on stdin."""

    def __init__(self, settings, bucket):
        self.s, self.bucket = settings, bucket

    def request(self, method, key="", query="", body=b"", check=True, headers=()):
        url = f"{self.s['S3_ENDPOINT']}/{self.bucket}"
        if key:
            url += "/" + key
        if query:
            url += "?" + query
        config = (f'user = "{self.s["S3_ACCESS_KEY"]}:{self.s["S3_SECRET_KEY"]}"\n'
                  f'aws-sigv4 = "aws:amz:{self.s["S3_REGION"]}:s3"\n')
        digest = hashlib.sha256(body).hexdigest()
        with open(self.bodyfile, "wb") as f:
            f.write(body)
        extra = [arg for h in headers for arg in ("-H", h)]
        out = subprocess.run(["curl", "-sS", "-K", "-", "-X", method, "-H", f"x-amz-content-sha256: {digest}", *extra,
                              "--data-binary", "@" + self.bodyfile, "-w", "\n%{http_code}", url],
                             input=config.encode(), capture_output=True, check=True)
        data, _, code = out.stdout.rpartition(b"\n")
        if check and not code.startswith(b"2"):
            raise AssertionError(f"{method} {key}: {code} {data[:300]}")
        return int(code), data

    def create(self, tmp, lock=False):
        self.bodyfile = os.path.join(tmp, "curl-body")
        self.request("PUT", headers=["x-amz-bucket-object-lock-enabled: true"] if lock else ())
        return self

    def put_locked(self, key, body, until):
        """An object under governance retention until `until` (a datetime)."""
        md5 = base64.b64encode(hashlib.md5(body).digest()).decode()
        self.request("PUT", key, body=body, headers=[
            f"Content-MD5: {md5}", "x-amz-object-lock-mode: GOVERNANCE",
            "x-amz-object-lock-retain-until-date: " + until.strftime("%Y-%m-%dT%H:%M:%SZ")])

    def versions(self):
        """(key, version id) of every version and delete marker in the bucket."""
        _, data = self.request("GET", query="versions=")
        return sorted((k.decode(), v.decode()) for k, v in re.findall(
            rb"<(?:Version|DeleteMarker)>.*?<Key>([^<]*)</Key>.*?<VersionId>([^<]*)</VersionId>", data, re.S))

    def retention(self, key):
        """(mode, retain-until text) of the object's current version."""
        _, data = self.request("GET", key, query="retention=")
        return (re.search(rb"<Mode>([^<]*)</Mode>", data).group(1).decode(),
                re.search(rb"<RetainUntilDate>([^<]*)</RetainUntilDate>", data).group(1).decode())

    def keys(self):
        _, data = self.request("GET", query="list-type=2")
        return sorted(k.decode() for k in __import__("re").findall(rb"<Key>([^<]*)</Key>", data))

    def get(self, key):
        return self.request("GET", key)[1]

    def put(self, key, body):
        self.request("PUT", key, body=body)

    def uploads(self):
        _, data = self.request("GET", query="uploads=")
        return __import__("re").findall(rb"<UploadId>([^<]*)</UploadId>", data)

    def upload_keys(self):
        _, data = self.request("GET", query="uploads=")
        return sorted(k.decode() for k in re.findall(rb"<Upload>.*?<Key>([^<]*)</Key>", data, re.S))

    def start_upload(self, key):
        self.request("POST", key, query="uploads=")
