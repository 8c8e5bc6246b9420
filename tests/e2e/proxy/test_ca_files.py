"""The local CA's files as other tools see them: created, reused, replaced, refused."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, run_cases  # noqa: E402

PROBE = os.path.join(os.environ["QVN_BIN"], "qvn-probe")


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, text=True,
                          check=True).stdout


class CaFiles:
    def set_up(self):
        self.tmp = tempfile.mkdtemp(prefix="qvn-ca-e2e-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.dir = os.path.join(self.home, ".mitmproxy")
        self.cert = os.path.join(self.dir, "mitmproxy-ca-cert.pem")
        self.key = os.path.join(self.dir, "mitmproxy-ca.pem")
        self.env = dict(os.environ, HOME=self.home)

    def tear_down(self):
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
        eq(r.returncode, 0, 'r.returncode' + ": " + str(r.stderr))
        eq((os.stat(self.key).st_mode & 0o777), 0o600, 'os.stat(self.key).st_mode & 0o777')
        eq((os.stat(self.cert).st_mode & 0o777), 0o644, 'os.stat(self.cert).st_mode & 0o777')
        eq((os.stat(self.dir).st_mode & 0o777), 0o755, 'os.stat(self.dir).st_mode & 0o777')
        info = openssl("x509", "-in", self.cert, "-noout", "-subject", "-issuer", "-startdate",
                       "-enddate")
        check("subject=CN = Quorvel Nimbrel CA, O = Quorvel" in info,
              '"subject=CN = Quorvel Nimbrel CA, O = Quorvel" in info')
        check("issuer=CN = Quorvel Nimbrel CA, O = Quorvel" in info,
              '"issuer=CN = Quorvel Nimbrel CA, O = Quorvel" in info')
        check("notBefore=Jan  1 00:00:00 1975 GMT" in info,
              '"notBefore=Jan 1 00:00:00 1975 GMT" in info')
        check("notAfter=Jan  1 00:00:00 4096 GMT" in info,
              '"notAfter=Jan 1 00:00:00 4096 GMT" in info')
        asn1 = openssl("asn1parse", "-in", self.cert)
        eq(asn1.count("UTF8STRING"), 4, 'asn1.count("UTF8STRING")')  # CN and O, in issuer and subject
        check("GENERALIZEDTIME   :40960101000000Z" in asn1,
              '"GENERALIZEDTIME :40960101000000Z" in asn1')
        check("UTCTIME           :750101000000Z" in asn1, '"UTCTIME :750101000000Z" in asn1')
        text = openssl("x509", "-in", self.cert, "-noout", "-text")
        check("ecdsa-with-SHA256" in text, '"ecdsa-with-SHA256" in text')
        check("CA:TRUE" in text, '"CA:TRUE" in text')
        check("Digital Signature, Certificate Sign, CRL Sign" in text,
              '"Digital Signature, Certificate Sign, CRL Sign" in text')
        check("Extended Key Usage" not in text, '"Extended Key Usage" not in text')
        check("Subject Alternative Name" not in text, '"Subject Alternative Name" not in text')
        check("prime256v1" in openssl("pkey", "-in", self.key, "-noout", "-text"),
              '"prime256v1" in openssl("pkey", "-in", self.key, "-noout", "-text")')
        key_bytes, cert_bytes = self.read(self.key), self.read(self.cert)
        check(key_bytes.startswith(b"-----BEGIN PRIVATE KEY-----\n"),
              'key_bytes.startswith(b"-----BEGIN PRIVATE KEY-----\\n")')
        check(key_bytes.endswith(cert_bytes), 'key_bytes.endswith(cert_bytes)')
        key_block = key_bytes[: len(key_bytes) - len(cert_bytes)]
        check(key_block.endswith(b"-----END PRIVATE KEY-----\n"),
              'key_block.endswith(b"-----END PRIVATE KEY-----\\n")')
        # The key belongs to the certificate.
        eq(openssl("pkey", "-in", self.key, "-pubout"), openssl("x509", "-in", self.cert, "-noout", "-pubkey"),
           'openssl("pkey", "-in", self.key, "-pubout")')

    def test_reuse_writes_nothing_and_a_foreign_key_replaces_both(self):
        eq(self.ensure().returncode, 0, 'self.ensure().returncode')
        before = {p: (self.read(p), os.stat(p).st_mtime_ns, os.stat(p).st_ino)
                  for p in (self.cert, self.key)}
        eq(self.ensure().returncode, 0, 'self.ensure().returncode')
        for p in (self.cert, self.key):
            eq(((self.read(p), os.stat(p).st_mtime_ns, os.stat(p).st_ino)), before[p],
               '(self.read(p), os.stat(p).st_mtime_ns, os.stat(p).st_ino)')

        foreign = openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
        with open(self.key, "w") as f:
            f.write(foreign + before[self.cert][0].decode())
        eq(self.ensure().returncode, 0, 'self.ensure().returncode')
        check(self.read(self.cert) != before[self.cert][0],
              'self.read(self.cert) != before[self.cert][0]')
        check(self.read(self.key).endswith(self.read(self.cert)),
              'self.read(self.key).endswith(self.read(self.cert))')
        eq((os.stat(self.key).st_mode & 0o777), 0o600, 'os.stat(self.key).st_mode & 0o777')

    def test_refused_pairs_report_and_leave_the_files(self):
        eq(self.ensure().returncode, 0, 'self.ensure().returncode')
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
        check("BEGIN EC PRIVATE KEY" in sec1_text, '"BEGIN EC PRIVATE KEY" in sec1_text')
        cases.append(("sec1 key", sec1_cert.encode(), (sec1_text + sec1_cert).encode(),
                      "error: unexpected CA key PEM label: EC PRIVATE KEY"))
        for name, cert, key, expected in cases:
            with open(self.cert, "wb") as f:
                f.write(cert)
            with open(self.key, "wb") as f:
                f.write(key)
            r = self.ensure()
            eq(r.returncode, 1, 'r.returncode' + ": " + str(name))
            check(r.stderr.startswith(expected),
                  'r.stderr.startswith(expected)' + ": " + str((name, r.stderr)))
            eq(self.read(self.cert), cert, 'self.read(self.cert)' + ": " + str(name))
            eq(self.read(self.key), key, 'self.read(self.key)' + ": " + str(name))

    def test_pkcs1_rsa_ca_is_accepted(self):
        os.makedirs(self.dir)
        rsa = openssl("genrsa", "-traditional", "2048")
        check("BEGIN RSA PRIVATE KEY" in rsa, '"BEGIN RSA PRIVATE KEY" in rsa')
        key_path = os.path.join(self.tmp, "rsa.pem")
        with open(key_path, "w") as f:
            f.write(rsa)
        cert = openssl("req", "-x509", "-key", key_path, "-subj", "/CN=RSA CA", "-days", "30")
        with open(self.cert, "w") as f:
            f.write(cert)
        with open(self.key, "w") as f:
            f.write(rsa + cert)
        r = self.ensure()
        eq(r.returncode, 0, 'r.returncode' + ": " + str(r.stderr))
        eq(self.read(self.cert).decode(), cert, 'self.read(self.cert).decode()')


if __name__ == "__main__":
    run_cases(CaFiles)
