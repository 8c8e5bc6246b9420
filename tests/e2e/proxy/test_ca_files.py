"""The local CA's files as other tools see them: created, reused, replaced, refused."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PROBE = os.path.join(os.environ["QVN_BIN"], "qvn-probe")


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, text=True,
                          check=True).stdout


class CaFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvn-ca-e2e-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.dir = os.path.join(self.home, ".mitmproxy")
        self.cert = os.path.join(self.dir, "mitmproxy-ca-cert.pem")
        self.key = os.path.join(self.dir, "mitmproxy-ca.pem")
        self.env = dict(os.environ, HOME=self.home)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def ensure(self):
        # umask is set explicitly because the modes are checked.
        return subprocess.run(["sh", "-c", 'umask 022; exec "$0" ca-ensure', PROBE],
                              env=self.env, capture_output=True, text=True)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_new_ca_as_openssl_reads_it(self):
        r = self.ensure()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.stat(self.key).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.cert).st_mode & 0o777, 0o644)
        self.assertEqual(os.stat(self.dir).st_mode & 0o777, 0o755)
        info = openssl("x509", "-in", self.cert, "-noout", "-subject", "-issuer", "-startdate",
                       "-enddate")
        self.assertIn("subject=CN = Quorvel Nimbrel CA, O = Quorvel", info)
        self.assertIn("issuer=CN = Quorvel Nimbrel CA, O = Quorvel", info)
        self.assertIn("notBefore=Jan  1 00:00:00 1975 GMT", info)
        self.assertIn("notAfter=Jan  1 00:00:00 4096 GMT", info)
        asn1 = openssl("asn1parse", "-in", self.cert)
        self.assertEqual(asn1.count("UTF8STRING"), 4)  # CN and O, in issuer and subject
        self.assertIn("GENERALIZEDTIME   :40960101000000Z", asn1)
        self.assertIn("UTCTIME           :750101000000Z", asn1)
        text = openssl("x509", "-in", self.cert, "-noout", "-text")
        self.assertIn("ecdsa-with-SHA256", text)
        self.assertIn("CA:TRUE", text)
        self.assertIn("Digital Signature, Certificate Sign, CRL Sign", text)
        self.assertNotIn("Extended Key Usage", text)
        self.assertNotIn("Subject Alternative Name", text)
        self.assertIn("prime256v1", openssl("pkey", "-in", self.key, "-noout", "-text"))
        key_bytes, cert_bytes = self.read(self.key), self.read(self.cert)
        self.assertTrue(key_bytes.startswith(b"-----BEGIN PRIVATE KEY-----\n"))
        self.assertTrue(key_bytes.endswith(cert_bytes))
        key_block = key_bytes[: len(key_bytes) - len(cert_bytes)]
        self.assertTrue(key_block.endswith(b"-----END PRIVATE KEY-----\n"))
        # The key belongs to the certificate.
        self.assertEqual(openssl("pkey", "-in", self.key, "-pubout"),
                         openssl("x509", "-in", self.cert, "-noout", "-pubkey"))

    def test_reuse_writes_nothing_and_a_foreign_key_replaces_both(self):
        self.assertEqual(self.ensure().returncode, 0)
        before = {p: (self.read(p), os.stat(p).st_mtime_ns, os.stat(p).st_ino)
                  for p in (self.cert, self.key)}
        self.assertEqual(self.ensure().returncode, 0)
        for p in (self.cert, self.key):
            self.assertEqual((self.read(p), os.stat(p).st_mtime_ns, os.stat(p).st_ino), before[p])

        foreign = openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
        with open(self.key, "w") as f:
            f.write(foreign + before[self.cert][0].decode())
        self.assertEqual(self.ensure().returncode, 0)
        self.assertNotEqual(self.read(self.cert), before[self.cert][0])
        self.assertTrue(self.read(self.key).endswith(self.read(self.cert)))
        self.assertEqual(os.stat(self.key).st_mode & 0o777, 0o600)

    def test_refused_pairs_report_and_leave_the_files(self):
        self.assertEqual(self.ensure().returncode, 0)
        key_bytes = self.read(self.key)
        cases = []
        # Garbage certificate next to a key block: kept by the CA step, refused when loaded.
        cases.append(("cert garbage", b"garbage\n", key_bytes, "error: CA cert parse: "))
        # A SEC 1 key with its matching certificate.
        sec1_text = openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout")
        sec1_path = os.path.join(self.tmp, "sec1.pem")
        with open(sec1_path, "w") as f:
            f.write(sec1_text)
        sec1_cert = openssl("req", "-x509", "-key", sec1_path, "-subj", "/CN=sec1", "-days", "1")
        self.assertIn("BEGIN EC PRIVATE KEY", sec1_text)
        cases.append(("sec1 key", sec1_cert.encode(), (sec1_text + sec1_cert).encode(),
                      "error: unexpected CA key PEM label: EC PRIVATE KEY"))
        for name, cert, key, expected in cases:
            with open(self.cert, "wb") as f:
                f.write(cert)
            with open(self.key, "wb") as f:
                f.write(key)
            r = self.ensure()
            self.assertEqual(r.returncode, 1, name)
            self.assertTrue(r.stderr.startswith(expected), (name, r.stderr))
            self.assertEqual(self.read(self.cert), cert, name)
            self.assertEqual(self.read(self.key), key, name)

    def test_pkcs1_rsa_ca_is_accepted(self):
        os.makedirs(self.dir)
        rsa = openssl("genrsa", "-traditional", "2048")
        self.assertIn("BEGIN RSA PRIVATE KEY", rsa)
        key_path = os.path.join(self.tmp, "rsa.pem")
        with open(key_path, "w") as f:
            f.write(rsa)
        cert = openssl("req", "-x509", "-key", key_path, "-subj", "/CN=RSA CA", "-days", "30")
        with open(self.cert, "w") as f:
            f.write(cert)
        with open(self.key, "w") as f:
            f.write(rsa + cert)
        r = self.ensure()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(self.cert).decode(), cert)


if __name__ == "__main__":
    unittest.main(verbosity=2)
