#!/usr/bin/env python3
"""Builds signed patches with a throwaway certificate and checks them.

  signing.py --source DIR --toolchain FILE --generator NAME --payload FILE --work DIR

Each case configures one build folder with the signing options, builds it
with the password where the case puts it, and checks the outcome:
- a patch signed through any of the password's ways must pass
  osslsigncode verify, hold installer.exe and the payload unchanged in
  front of the certificate table (so the signature covers the payload),
  and fail verification once a payload byte is changed;
- a signing that fails (wrong password, password variable not set,
  timestamp server unreachable) must fail the build and leave no patch.
In every case the password must appear in no file of the build folder and
on no command line of the signer, which is run through a wrapper that
records its arguments. Last, scripts/build-patch.sh --sign with a password
file must give a patch that verifies.
"""
import argparse
import glob
import os
import shutil
import stat
import subprocess

import pefile

from release_run import finish, run

HERE = os.path.dirname(os.path.abspath(__file__))
WRONG = "not-the-password"

# name, extra CMake options, how the password is given ("env": in
# PATCH_SIGN_PASSWORD, "named": in SIGNING_SECRET, "file": in a file,
# "wrong": a wrong one in PATCH_SIGN_PASSWORD, None: nowhere), words
# of the refusal or None if the patch must be signed
CASES = [
    ("password from the environment", [], "env", None),
    ("password from a variable named by an option", ["-DPATCH_SIGN_PASSWORD_ENV=SIGNING_SECRET"],
     "named", None),
    ("password from a file", ["-DPATCH_SIGN_PASSWORD_FILE={dir}/password"], "file", None),
    ("wrong password", [], "wrong", "failed, as the signer says above"),
    ("password variable not set", [], None,
     "The environment variable PATCH_SIGN_PASSWORD is not set"),
    ("timestamp server unreachable", ["-DPATCH_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/"], "env",
     "failed, as the signer says above"),
]



def verify(patch, certificate):
    return run(["osslsigncode", "verify", "-CAfile", certificate, "-in", patch])


def layout_faults(patch, installer, payload):
    """Faults of the signed patch's layout: installer, payload, padding, table."""
    with open(patch, "rb") as f:
        data = f.read()
    with open(installer, "rb") as f:
        stub = f.read()
    image = pefile.PE(data=data, fast_load=True)
    table = image.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    end = len(stub) + len(payload)
    faults = []
    if data[len(stub):end] != payload:
        faults.append("the payload does not follow the installer's bytes")
    if not end <= table.VirtualAddress < end + 8 or data[end:table.VirtualAddress].strip(b"\0"):
        faults.append("the certificate table lies at %d, not after the payload (%d) and up to "
                      "7 zero bytes" % (table.VirtualAddress, end))
    if table.VirtualAddress + table.Size != len(data):
        faults.append("the certificate table does not end the file")
    return faults, data, end


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--source", "--toolchain", "--generator", "--payload", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    certificates = os.path.join(args.work, "certificate")
    subprocess.run([os.path.join(HERE, "make_certificate.sh"), certificates], check=True)
    with open(os.path.join(certificates, "password")) as f:
        password = f.read().strip()
    with open(args.payload, "rb") as f:
        payload = f.read()

    # The wrapper records each command line the signer is given.
    arguments_log = os.path.join(args.work, "signer-arguments")
    wrapper = os.path.join(args.work, "osslsigncode")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec "%s" "$@"\n'
                % (arguments_log, shutil.which("osslsigncode")))
    os.chmod(wrapper, stat.S_IRWXU)

    build = os.path.join(args.work, "build")
    patch = os.path.join(build, "patch.exe")
    failures = []
    for name, options, password_place, expected in CASES:
        status, output = run(
            ["cmake", "-S", args.source, "-B", build, "-G", args.generator,
             "-DCMAKE_TOOLCHAIN_FILE=" + args.toolchain, "-DPATCH_PAYLOAD=" + args.payload,
             "-DBUILD_TESTING=OFF", "-DPATCH_OSSLSIGNCODE=" + wrapper,
             "-DPATCH_SIGN_PKCS12=%s/signing.p12" % certificates,
             "-UPATCH_SIGN_PASSWORD_ENV", "-UPATCH_SIGN_PASSWORD_FILE",
             "-UPATCH_SIGN_TIMESTAMP_URL"] + [option.format(dir=certificates)
                                              for option in options])
        if status != 0:
            failures.append("%s: configuring failed:\n%s" % (name, output[-2000:]))
            continue
        env = {key: value for key, value in os.environ.items()
               if key not in ("PATCH_SIGN_PASSWORD", "SIGNING_SECRET")}
        if password_place in ("env", "wrong"):
            env["PATCH_SIGN_PASSWORD"] = password if password_place == "env" else WRONG
        elif password_place == "named":
            env["SIGNING_SECRET"] = password
        status, output = run(["cmake", "--build", build], env=env)

        if expected is None:
            if status != 0:
                failures.append("%s: the build failed:\n%s" % (name, output[-2000:]))
                continue
            found, data, end = layout_faults(patch, os.path.join(build, "installer.exe"),
                                             payload)
            status, output = verify(patch, os.path.join(certificates, "certificate.pem"))
            if status != 0:
                found.append("osslsigncode verify failed:\n" + output[-1500:])
            changed = os.path.join(args.work, "changed.exe")
            with open(changed, "wb") as f:
                f.write(data[:end - 1] + bytes([data[end - 1] ^ 1]) + data[end:])
            if verify(changed, os.path.join(certificates, "certificate.pem"))[0] == 0:
                found.append("the signature still verifies with a payload byte changed")
            failures += ["%s: %s" % (name, fault) for fault in found]
            if not found:
                print("%s: signed, verified, covers the payload" % name)
        elif (status == 0 or expected not in " ".join(output.split())
              or glob.glob(patch + "*")):
            failures.append("%s: the build was to fail saying %r and leave no patch; status %d, "
                            "left %s:\n%s" % (name, expected, status, glob.glob(patch + "*"),
                                              output[-2000:]))
        else:
            print("%s: refused, no patch left" % name)

        for folder, _, files in os.walk(build):
            for file_name in files:
                with open(os.path.join(folder, file_name), "rb") as f:
                    if password.encode() in f.read():
                        failures.append("%s: the password is in %s"
                                        % (name, os.path.join(folder, file_name)))
    # The script's options reach the same build: a relative password file too.
    script_build = os.path.join(args.work, "script-build")
    status, output = run([os.path.join(args.source, "scripts", "build-patch.sh"),
                          "--sign", os.path.join(certificates, "signing.p12"),
                          "--password-file", os.path.relpath(os.path.join(certificates,
                                                                          "password")),
                          "--name", "signed-fix", args.payload, script_build])
    signed_fix = os.path.join(script_build, "signed-fix.exe")
    if status != 0 or verify(signed_fix, os.path.join(certificates, "certificate.pem"))[0] != 0:
        failures.append("build-patch.sh --sign gave status %d and no verified patch:\n%s"
                        % (status, output[-2000:]))
    else:
        print("build-patch.sh --sign --password-file: signed, verified")

    command_lines = ""
    if os.path.exists(arguments_log):
        with open(arguments_log) as f:
            command_lines = f.read()
    if password in command_lines:
        failures.append("the password is on the signer's command line")
    with_password = sum(1 for case in CASES if case[2])
    if command_lines.count("-readpass") != with_password:
        failures.append("the signer was not given the password through -readpass in each of "
                        "the %d cases that have one:\n%s" % (with_password, command_lines))

    finish(args.work, failures)


if __name__ == "__main__":
    main()
