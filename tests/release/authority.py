"""A certificate authority of the tests' own, with a code-signing
certificate it issued and an RFC 3161 timestamp server it vouches for,
made with openssl in a work folder."""
import http.server
import os
import subprocess
import tempfile
import threading

SIGNER_SUBJECT = "/CN=Mods signer/O=Mods Inc"
TSA_SUBJECT = "/CN=Mods timestamps"
TSA_CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {folder}/tsa-serial
signer_cert = {folder}/tsa.pem
certs = {folder}/ca.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
"""


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def issue(folder, name, subject, extensions):
    """name.key and name.pem, a certificate for subject that the CA issues."""
    path = os.path.join(folder, name)
    with open(path + ".ext", "w") as f:
        f.write(extensions)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", path + ".key", "-out",
            path + ".csr", "-subj", subject)
    openssl("x509", "-req", "-in", path + ".csr", "-CA", os.path.join(folder, "ca.pem"),
            "-CAkey", os.path.join(folder, "ca.key"), "-CAcreateserial", "-days", "20",
            "-extfile", path + ".ext", "-out", path + ".pem")


def make_authority(folder):
    """Writes into folder ca.pem (the CA), signer.p12 (a code-signing
    certificate the CA issued, with the chain, password empty) and the
    timestamp server's certificate, key and configuration."""
    os.makedirs(folder)
    ca = os.path.join(folder, "ca")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key", "-out",
            ca + ".pem", "-days", "30", "-subj", "/CN=Mods test CA",
            "-addext", "basicConstraints=critical,CA:true",
            "-addext", "keyUsage=critical,keyCertSign")
    issue(folder, "signer", SIGNER_SUBJECT,
          "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    issue(folder, "tsa", TSA_SUBJECT,
          "keyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n")
    signer = os.path.join(folder, "signer")
    openssl("pkcs12", "-export", "-inkey", signer + ".key", "-in", signer + ".pem", "-certfile",
            ca + ".pem", "-out", signer + ".p12", "-passout", "pass:")
    with open(os.path.join(folder, "tsa-serial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(folder, "tsa.cnf"), "w") as f:
        f.write(TSA_CONFIG.format(folder=folder))
    return {"ca": ca + ".pem", "pkcs12": signer + ".p12"}


def timestamp_server(folder):
    """The URL of an RFC 3161 server on this machine, answering with
    openssl ts -reply from folder's configuration, for as long as the
    process runs."""
    config = os.path.join(folder, "tsa.cnf")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers["Content-Length"]))
            with tempfile.TemporaryDirectory(dir=folder) as work:
                with open(os.path.join(work, "query"), "wb") as f:
                    f.write(query)
                openssl("ts", "-reply", "-config", config, "-queryfile",
                        os.path.join(work, "query"), "-out", os.path.join(work, "reply"))
                with open(os.path.join(work, "reply"), "rb") as f:
                    reply = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *_):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d/" % server.server_address[1]
