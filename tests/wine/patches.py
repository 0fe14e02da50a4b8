"""The patch files the cases run: the patches built for the suite, copied
as they are, and the variants made of them here: damaged, with bytes
appended, signed (nested, twice) with a throwaway certificate, and signed
patches tampered with as a damaged download or a forger would."""
import os
import shutil
import subprocess

import pefile

from patchtools.wine_prefix import run_quiet

from suite_state import check


def payload_of(patch):
    """The payload a patch file of the table carries."""
    kind = patch.rsplit("-", 1)[-1]
    return kind if kind in ("random", "odd", "aligned") else "sample"


# The one recipe for a throwaway code-signing certificate.
MAKE_CERTIFICATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts", "make-certificate.sh")


class Signer:
    """Signs with the throwaway certificate that make-certificate.sh wrote
    to folder (one made for this run without it), and checks signatures as
    a verifier that trusts that certificate would."""

    def __init__(self, state, folder):
        if folder is None:
            folder = os.path.join(state, "signing")
            run_quiet([MAKE_CERTIFICATE, folder], os.environ)
        self.pkcs12 = os.path.join(folder, "signing.p12")
        self.password = os.path.join(folder, "password")
        self.trusted = os.path.join(folder, "certificate.pem")

    def sign(self, source, output, *options):
        run_quiet(["osslsigncode", "sign", *options, "-pkcs12", self.pkcs12, "-readpass",
                   self.password, "-h", "sha256", "-in", source, "-out", output], os.environ)

    def verifies(self, path):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", self.trusted, "-in", path],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0


SECURITY_ENTRY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]


def certificate_entry(data):
    """Data directory entry 4: the certificate table's file offset (which
    pefile calls its VirtualAddress) and size."""
    return pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY_ENTRY]


def with_certificate_entry(data, offset, size):
    pe = pefile.PE(data=data, fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY_ENTRY]
    entry.VirtualAddress, entry.Size = offset, size
    return bytes(pe.write())


def tampered_patches(signed, unsigned, payload_length):
    """Signed patches changed as a damaged download or a forger would."""
    entry = certificate_entry(signed)
    table_offset, table_size = entry.VirtualAddress, entry.Size
    payload_start = len(unsigned) - payload_length

    flipped = bytearray(signed)
    flipped[payload_start + payload_length // 2] ^= 0xFF
    padding = bytearray(signed)
    check(table_offset > len(unsigned), "the sample payload was not padded")
    padding[len(unsigned)] = 1
    table = signed[table_offset:]
    return {
        "signed-flipped": bytes(flipped),
        "signed-appended": signed + b"0123456789",
        "signed-padding": bytes(padding),
        "signed-cut": signed[:-16],
        "table-past-end": with_certificate_entry(signed, len(signed) + 8, table_size),
        "table-in-image": with_certificate_entry(signed, 512, table_size),
        # The table right after the payload, where no padding aligns it.
        "table-misaligned": with_certificate_entry(unsigned + table, len(unsigned), table_size),
    }


def make_patches(state, made, patches, payloads, signing):
    """Writes every patch file of the cases to the folder made, as
    NAME.exe: the patches given (name -> file) and their variants, signed
    with the certificate of the folder signing (None: one made for this
    run). Returns name -> the file of the payload each carries; payloads
    gives the built patches' payloads by name."""
    for name, source in patches.items():
        shutil.copy(source, os.path.join(made, name + ".exe"))
    with open(patches["sample"], "rb") as f:
        sample = f.read()
    # A payload byte flipped: the last, which the CRC takes byte by byte
    # after its blocks of eight, and one in the middle of the random
    # payload, which a block takes.
    with open(os.path.join(made, "damaged.exe"), "wb") as f:
        f.write(sample[:-1] + bytes([sample[-1] ^ 0xFF]))
    if "random" in patches:
        with open(patches["random"], "rb") as f:
            middle = bytearray(f.read())
        middle[-os.path.getsize(payloads["random"]) // 2] ^= 0x01
        with open(os.path.join(made, "damaged-middle.exe"), "wb") as f:
            f.write(middle)
    with open(os.path.join(made, "extra.exe"), "wb") as f:
        f.write(sample + b"0123456789")

    signer = Signer(state, signing)
    # Signed variants of the patches given (the 64-bit prefix gets the sample alone).
    signed = {name: patches[source] for name, source in
              [("signed", "sample"), ("signed-odd", "odd"), ("signed-aligned", "aligned")]
              if source in patches}
    for name, source in signed.items():
        signer.sign(source, os.path.join(made, name + ".exe"))
    signer.sign(os.path.join(made, "signed.exe"), os.path.join(made, "nested.exe"), "-nest")
    signer.sign(os.path.join(made, "signed.exe"), os.path.join(made, "twice.exe"))
    accepted = list(signed) + ["nested", "twice"] + [name for name in patches
                                                     if name.endswith("signed")]
    with open(os.path.join(made, "signed.exe"), "rb") as f:
        signed_sample = f.read()
    tampered = tampered_patches(signed_sample, sample, os.path.getsize(payloads["sample"]))
    for name, data in tampered.items():
        with open(os.path.join(made, name + ".exe"), "wb") as f:
            f.write(data)
    # The installer must take what a verifier takes, and refuse the rest.
    for name in accepted:
        check(signer.verifies(os.path.join(made, name + ".exe")),
              "osslsigncode does not verify %s" % name)
    for name in tampered:
        check(not signer.verifies(os.path.join(made, name + ".exe")),
              "osslsigncode verifies the tampered %s" % name)

    names = set(patches) | {"damaged", "extra", "huge", "nested", "twice"} | set(signed) | \
        set(tampered) | ({"damaged-middle"} if "random" in patches else set())
    return {name: os.path.abspath(payloads.get(name, payloads[payload_of(name)]))
            for name in names}
