#!/usr/bin/env python3
"""Builds signed patches with a throwaway certificate and checks them.

  signing.py --source DIR --toolchain FILE --generator NAME --payload FILE --work DIR

Every case runs with each signer: the osslsigncode installed, and Debian
12's own 2.5 (fetched with apt-get download and unpacked into the work
folder, not installed; left out, saying why, if it cannot be fetched).
Each case configures one build folder with the signing options, builds it
with the password where the case puts it, and checks the outcome:
- a patch signed through any of the password's ways must pass
  osslsigncode verify, hold installer.exe and the payload unchanged in
  front of the certificate table (so the signature covers the payload),
  and fail verification once a payload byte is changed; a password file
  goes before the environment variable;
- a signing that fails (wrong password, password variable not set,
  timestamp server unreachable or never answering, a signer that fails
  after writing its output) must fail the build within its time bound,
  saying why, and leave no patch.
In every case the password must appear in no file of the build folder and
on no command line of the signer, which is run through a wrapper that
records its arguments. Last, scripts/build-patch.sh --sign with a password
file and with the password in PATCH_SIGN_PASSWORD must give a patch that
verifies, and with a wrong password end with the signer's reason and leave
no installer or patch.
"""
import argparse
import glob
import os
import shutil
import socket
import stat
import subprocess
import threading

import pefile

from release_run import finish, run

HERE = os.path.dirname(os.path.abspath(__file__))
WRONG = "not-the-password"
STOCK_SIGNER = "osslsigncode=2.5-4"
# The wrapper then writes the patch it was to write, and fails.
FAIL_AFTER_WRITING = "SIGNER_FAILS_AFTER_WRITING"

# name, extra CMake options, how the password is given ("env": in
# PATCH_SIGN_PASSWORD, "named": in SIGNING_SECRET, "file": in a file,
# "file+wrong": in a file, a wrong one in PATCH_SIGN_PASSWORD, "wrong": a
# wrong one in PATCH_SIGN_PASSWORD, None: nowhere), words of the refusal or
# None if the patch must be signed. {dir} is the certificate's folder,
# {silent} a timestamp server that takes connections and never answers.
CASES = [
    ("password from the environment", [], "env", None),
    ("password from a variable named by an option", ["-DPATCH_SIGN_PASSWORD_ENV=SIGNING_SECRET"],
     "named", None),
    ("password from a file", ["-DPATCH_SIGN_PASSWORD_FILE={dir}/password"], "file", None),
    ("password file before the variable", ["-DPATCH_SIGN_PASSWORD_FILE={dir}/password"],
     "file+wrong", None),
    ("wrong password", [], "wrong", 'failed: the signer says "Failed to parse PKCS#12 file'),
    ("password variable not set", [], None,
     "The environment variable PATCH_SIGN_PASSWORD is not set"),
    ("timestamp server unreachable", ["-DPATCH_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/"], "env",
     "127.0.0.1:9"),
    ("timestamp server never answering",
     ["-DPATCH_SIGN_TIMESTAMP_URL={silent}", "-DPATCH_SIGN_TIMEOUT=3"], "env",
     "took over 3 s, waiting for the timestamp server {silent}"),
    ("signer failing after writing its output", [], "env", FAIL_AFTER_WRITING),
]


def silent_server():
    """A timestamp server's URL that accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []

    def accept():
        while True:
            held.append(listener.accept()[0])
    threading.Thread(target=accept, daemon=True).start()
    return "http://127.0.0.1:%d/" % listener.getsockname()[1]


def signers(work):
    """(name, osslsigncode) for the installed signer and Debian 12's own."""
    found = [("installed", shutil.which("osslsigncode"))]
    stock = os.path.join(work, "stock-signer")
    os.makedirs(stock)
    status, output = run(["apt-get", "download", STOCK_SIGNER], cwd=stock)
    packages = glob.glob(os.path.join(stock, "*.deb"))
    if status != 0 or not packages:
        print("SKIPPED: signing with %s: the package cannot be fetched:\n%s"
              % (STOCK_SIGNER, output[-1000:]))
        return found
    subprocess.run(["dpkg-deb", "-x", packages[0], stock], check=True)
    return found + [(STOCK_SIGNER, os.path.join(stock, "usr", "bin", "osslsigncode"))]


def make_wrapper(folder, signer, arguments_log):
    """An osslsigncode in folder that records each command line it is given
    and runs signer, or fails after writing its -out file when
    FAIL_AFTER_WRITING is set."""
    os.makedirs(folder)
    wrapper = os.path.join(folder, "osslsigncode")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n'
                'if [ -n "$%s" ]; then\n'
                '  while [ "$1" != -out ]; do shift; done\n'
                '  echo written > "$2"; echo "Simulated failure"; exit 1\n'
                'fi\nexec "%s" "$@"\n' % (arguments_log, FAIL_AFTER_WRITING, signer))
    os.chmod(wrapper, stat.S_IRWXU)
    return wrapper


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


def signed_faults(patch, installer, payload, certificate, work):
    """Faults of a patch that must be signed: layout, verification, and the
    payload covered by the signature."""
    found, data, end = layout_faults(patch, installer, payload)
    status, output = verify(patch, certificate)
    if status != 0:
        found.append("osslsigncode verify failed:\n" + output[-1500:])
    changed = os.path.join(work, "changed.exe")
    with open(changed, "wb") as f:
        f.write(data[:end - 1] + bytes([data[end - 1] ^ 1]) + data[end:])
    if verify(changed, certificate)[0] == 0:
        found.append("the signature still verifies with a payload byte changed")
    return found


def password_env(place, password):
    env = {key: value for key, value in os.environ.items()
           if key not in ("PATCH_SIGN_PASSWORD", "SIGNING_SECRET", FAIL_AFTER_WRITING)}
    if place in ("env", "wrong", "file+wrong"):
        env["PATCH_SIGN_PASSWORD"] = password if place == "env" else WRONG
    elif place == "named":
        env["SIGNING_SECRET"] = password
    return env


def hand_build_faults(args, signer, wrapper, certificates, password, silent):
    """Runs every case of CASES with one signer; returns the failures."""
    build = os.path.join(args.work, "build")
    patch = os.path.join(build, "patch.exe")
    certificate = os.path.join(certificates, "certificate.pem")
    failures = []
    for name, options, password_place, expected in CASES:
        name = "%s, %s" % (signer, name)
        shutil.rmtree(build, ignore_errors=True)
        status, output = run(
            ["cmake", "-S", args.source, "-B", build, "-G", args.generator,
             "-DCMAKE_TOOLCHAIN_FILE=" + args.toolchain, "-DPATCH_PAYLOAD=" + args.payload,
             "-DBUILD_TESTING=OFF", "-DPATCH_OSSLSIGNCODE=" + wrapper,
             "-DPATCH_SIGN_PKCS12=%s/signing.p12" % certificates]
            + [option.format(dir=certificates, silent=silent) for option in options])
        if status != 0:
            failures.append("%s: configuring failed:\n%s" % (name, output[-2000:]))
            continue
        env = password_env(password_place, password)
        command = ["cmake", "--build", build]
        if expected == FAIL_AFTER_WRITING:
            # The packaging step alone: make deletes a failed rule's output
            # of its own, other build tools do not.
            env[FAIL_AFTER_WRITING] = "1"
            expected = 'the signer says "Simulated failure"'
            run(["cmake", "--build", build, "--target", "installer"])
            command = ["cmake", "-DINSTALLER=%s/installer.exe" % build,
                       "-DPAYLOAD=" + args.payload, "-DOUTPUT=" + patch, "-DSIGNER=" + wrapper,
                       "-DSIGN_PKCS12=%s/signing.p12" % certificates,
                       "-DSIGN_PASSWORD_ENV=PATCH_SIGN_PASSWORD", "-DSIGN_DESCRIPTION=Fix",
                       "-P", os.path.join(args.source, "cmake", "PackagePatch.cmake")]
        status, output = run(command, env=env, timeout=60)

        if expected is None:
            if status != 0:
                failures.append("%s: the build failed:\n%s" % (name, output[-2000:]))
                continue
            found = signed_faults(patch, os.path.join(build, "installer.exe"),
                                  args.payload_bytes, certificate, args.work)
            failures += ["%s: %s" % (name, fault) for fault in found]
            if not found:
                print("%s: signed, verified, covers the payload" % name)
        elif (status == 0 or expected.format(silent=silent) not in " ".join(output.split())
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
    return failures


def script_faults(args, signer, wrapper_dir, certificates, password):
    """scripts/build-patch.sh --sign with the signer first on the PATH; its
    options reach the same build, a relative password file too."""
    failures = []
    script_build = os.path.join(args.work, "script-build")
    certificate = os.path.join(certificates, "certificate.pem")
    runs = [("--password-file", ["--password-file",
                                 os.path.relpath(os.path.join(certificates, "password"))], "env"),
            ("PATCH_SIGN_PASSWORD", [], "env"),
            ("a wrong PATCH_SIGN_PASSWORD", [], "wrong")]
    for name, options, place in runs:
        shutil.rmtree(script_build, ignore_errors=True)
        env = password_env(place if options == [] else None, password)
        env["PATH"] = wrapper_dir + os.pathsep + env["PATH"]
        status, output = run([os.path.join(args.source, "scripts", "build-patch.sh"),
                              "--sign", os.path.join(certificates, "signing.p12"), *options,
                              "--name", "signed-fix", args.payload, script_build], env=env)
        name = "%s, build-patch.sh --sign with %s" % (signer, name)
        signed_fix = os.path.join(script_build, "signed-fix.exe")
        if place == "wrong":
            last = output.strip().splitlines()[-1]
            left = glob.glob(os.path.join(script_build, "*.exe*"))
            if status == 0 or "(Wrong password?)" not in last or left:
                failures.append("%s: was to end with the signer's reason and leave no installer "
                                "or patch; status %d, left %s:\n%s"
                                % (name, status, left, output[-2000:]))
            else:
                print("%s: %s" % (name, last))
            continue
        found = ([] if status == 0 else ["status %d:\n%s" % (status, output[-2000:])]) or \
            signed_faults(signed_fix, os.path.join(script_build, "installer.exe"),
                          args.payload_bytes, certificate, args.work)
        failures += ["%s: %s" % (name, fault) for fault in found]
        if not found:
            print("%s: signed, verified" % name)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--source", "--toolchain", "--generator", "--payload", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    shutil.rmtree(args.work, ignore_errors=True)
    certificates = os.path.join(args.work, "certificate")
    subprocess.run([os.path.join(HERE, "make_certificate.sh"), certificates], check=True)
    with open(os.path.join(certificates, "password")) as f:
        password = f.read().strip()
    with open(args.payload, "rb") as f:
        args.payload_bytes = f.read()
    silent = silent_server()

    failures = []
    for number, (signer, program) in enumerate(signers(args.work)):
        arguments_log = os.path.join(args.work, "signer-arguments-%d" % number)
        wrapper_dir = os.path.join(args.work, "signer-%d" % number)
        wrapper = make_wrapper(wrapper_dir, program, arguments_log)
        failures += hand_build_faults(args, signer, wrapper, certificates, password, silent)
        failures += script_faults(args, signer, wrapper_dir, certificates, password)

        with open(arguments_log) as f:
            command_lines = f.read()
        if password in command_lines:
            failures.append("%s: the password is on the signer's command line" % signer)
        # Each case and script run that has a password, and the wrong one.
        with_password = sum(1 for case in CASES if case[2]) + 3
        if command_lines.count("-readpass") != with_password:
            failures.append("%s: the signer was not given the password through -readpass in "
                            "each of the %d runs that have one:\n%s"
                            % (signer, with_password, command_lines))
    finish(args.work, failures)


if __name__ == "__main__":
    main()
