#!/usr/bin/env python3
"""Builds signed patches with a throwaway certificate and checks them.

  signing.py --source DIR --toolchain FILE --generator NAME --payload FILE --work DIR
             --signer installed|stock --skip-status N --description TEXT

The signer is the osslsigncode installed, or Debian 12's own 2.5 (fetched
with apt-get download and unpacked into the work folder, not installed;
where it cannot be fetched the check says why and exits with the status
of --skip-status). --description is the product name a build takes when
not given one, which its signature must carry.
Each case configures one build folder with the signing options, builds it
with the password where the case puts it, and checks the outcome:
- a patch signed through any of the password's ways must pass
  osslsigncode verify, name SHA-256 as its digest and the product name as
  its description (both read back from the signature), hold installer.exe
  and the payload unchanged in front of the certificate table (so the
  signature covers the payload), and fail verification once a payload
  byte is changed; a password file goes before the environment variable;
- a signing that fails (wrong password, password variable not set,
  timestamp server unreachable or never answering, a signer that fails
  after writing its output) must fail the build within its time bound,
  saying why, and leave no patch; while it waits on a timestamp server
  the build says so, and for how long at most.
In every case the password must appear in no file of the build folder and
on no command line of the signer, which is run through a wrapper that
records its arguments. Then scripts/build-patch.sh --sign with a password
file and with the password in PATCH_SIGN_PASSWORD must give a patch that
verifies, and with a wrong password end with the signer's reason and leave
no installer or patch. With the installed signer, last, the signer is
looked up at each build: one gone since the last build in the folder, or
another first on the PATH, is not taken from that build, and one that
cannot be run is named, at configure time and in the packaging step, and
the PATH's signer is taken again once PATCH_OSSLSIGNCODE is unset; Ctrl-C
while the signer waits leaves nothing of the patch, and a kill leaves
nothing that the next build does not remove.
"""
import argparse
import glob
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pefile

from release_run import finish, run

HERE = os.path.dirname(os.path.abspath(__file__))
WRONG = "not-the-password"
STOCK_SIGNER = "osslsigncode=2.5-4"
# The wrapper then writes the patch it was to write, and fails.
FAIL_AFTER_WRITING = "SIGNER_FAILS_AFTER_WRITING"
# The product name one script run gives, the signature's description.
SCRIPT_PRODUCT_NAME = "Signed fix 2"

# name, extra CMake options, how the password is given ("env": in
# PATCH_SIGN_PASSWORD, "named": in SIGNING_SECRET, "file": in a file,
# "file+wrong": in a file, a wrong one in PATCH_SIGN_PASSWORD, "wrong": a
# wrong one in PATCH_SIGN_PASSWORD, None: nowhere), words of the refusal or
# None if the patch must be signed (several words: a tuple). {dir} is the certificate's folder,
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
     ("waiting at most 3 s for the timestamp server {silent}",
      "took over 3 s, waiting for the timestamp server {silent}")),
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


def stock_signer(work, skip_status):
    """Debian 12's own osslsigncode, unpacked into work; exits with
    skip_status, saying why, if it cannot be fetched."""
    stock = os.path.join(work, "stock-signer")
    os.makedirs(stock)
    status, output = run(["apt-get", "download", STOCK_SIGNER], cwd=stock)
    packages = glob.glob(os.path.join(stock, "*.deb"))
    if status != 0 or not packages:
        print("SKIPPED: signing with %s: the package cannot be fetched:\n%s"
              % (STOCK_SIGNER, output[-1000:]))
        shutil.rmtree(work, ignore_errors=True)
        sys.exit(skip_status)
    subprocess.run(["dpkg-deb", "-x", packages[0], stock], check=True)
    return os.path.join(stock, "usr", "bin", "osslsigncode")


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


# The digests a signature may name, by the DER content of their object
# identifiers, and the identifier of the attribute that holds the
# signature's description (SpcSpOpusInfo).
DIGESTS = {bytes.fromhex("608648016503040201"): "SHA-256", bytes.fromhex("2b0e03021a"): "SHA-1",
           bytes.fromhex("608648016503040202"): "SHA-384",
           bytes.fromhex("608648016503040203"): "SHA-512",
           bytes.fromhex("2a864886f70d0205"): "MD5"}
OPUS_INFO = bytes.fromhex("2b06010401823702010c")


def der_nodes(data):
    """Every (tag, content) of a DER encoding, in file order, those inside
    a constructed one after it."""
    nodes = []
    position = 0
    while position + 2 <= len(data):
        tag, length = data[position], data[position + 1]
        position += 2
        if length & 0x80:
            count = length & 0x7f
            length = int.from_bytes(data[position:position + count], "big")
            position += count
        content = data[position:position + length]
        position += length
        nodes.append((tag, content))
        if tag & 0x20:
            nodes += der_nodes(content)
    return nodes


def signature_faults(data, table_offset, description):
    """The PKCS#7 signature in the certificate table must name SHA-256 alone
    as its digest, and description as its program name."""
    length = int.from_bytes(data[table_offset:table_offset + 4], "little")
    nodes = der_nodes(data[table_offset + 8:table_offset + length])
    digests = sorted({DIGESTS[content] for tag, content in nodes
                      if tag == 0x06 and content in DIGESTS})
    faults = [] if digests == ["SHA-256"] else ["the signature's digests are %s, not SHA-256"
                                                % (digests or "none")]
    named = None
    for number, (tag, content) in enumerate(nodes):
        if tag == 0x06 and content == OPUS_INFO:
            # programName [0] { unicode [0] BMPString | ascii [1] IA5String }
            for inner_tag, text in der_nodes(nodes[number + 1][1]):
                if inner_tag in (0x80, 0x81):
                    named = text.decode("utf-16-be" if inner_tag == 0x80 else "ascii")
                    break
    if named != description:
        faults.append("the signature's description is %r, not %r" % (named, description))
    return faults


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
    return faults, data, end, table.VirtualAddress


def signed_faults(patch, installer, payload, certificate, work, description):
    """Faults of a patch that must be signed: layout, digest and description,
    verification, and the payload covered by the signature."""
    found, data, end, table_offset = layout_faults(patch, installer, payload)
    found += signature_faults(data, table_offset, description)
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
                                  args.payload_bytes, certificate, args.work, args.description)
            failures += ["%s: %s" % (name, fault) for fault in found]
            if not found:
                print("%s: signed, verified, covers the payload" % name)
        elif (status == 0 or glob.glob(patch + "*")
              or any(word.format(silent=silent) not in " ".join(output.split())
                     for word in ((expected,) if isinstance(expected, str) else expected))):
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
                                 os.path.relpath(os.path.join(certificates, "password")),
                                 "--product-name", SCRIPT_PRODUCT_NAME], "env"),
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
        ends = "without a timestamp: the signature ends with the certificate, on 20"
        if status == 0 and ends not in output:
            failures.append("%s: no line saying %r..." % (name, ends))
        found = ([] if status == 0 else ["status %d:\n%s" % (status, output[-2000:])]) or \
            signed_faults(signed_fix, os.path.join(script_build, "installer.exe"),
                          args.payload_bytes, certificate, args.work,
                          SCRIPT_PRODUCT_NAME if options else args.description)
        failures += ["%s: %s" % (name, fault) for fault in found]
        if not found:
            print("%s: signed, verified" % name)
    return failures


def lookup_faults(args, program, certificates, password):
    """scripts/build-patch.sh --sign, again and again in one build folder,
    with the signer first on the PATH changed or removed in between, or
    named by PATCH_OSSLSIGNCODE; then a hand build whose signer goes
    between configuring and building."""
    build = os.path.join(args.work, "lookup-build")
    pkcs12 = os.path.join(certificates, "signing.p12")
    absent = os.path.join(args.work, "absent", "osslsigncode")
    logs = {which: os.path.join(args.work, "lookup-%s.log" % which)
            for which in ("first", "second", "named")}
    wrappers = {which: make_wrapper(os.path.join(args.work, "lookup-" + which), program, log)
                for which, log in logs.items()}
    folders = {which: os.path.dirname(wrapper) for which, wrapper in wrappers.items()}
    unrunnable = os.path.join(args.work, "unrunnable", "osslsigncode")
    os.makedirs(os.path.dirname(unrunnable))
    with open(unrunnable, "w") as f:
        f.write("#!/no/such/interpreter\n")
    os.chmod(unrunnable, 0o755)

    def signings(which):
        if not os.path.exists(logs[which]):
            return 0
        with open(logs[which]) as f:
            return sum(1 for line in f if line.startswith("sign "))

    # what is done first, the PATH's first folders, PATCH_OSSLSIGNCODE,
    # the wrapper that must sign or the words of the refusal
    steps = [
        ("the signer first on the PATH", None, ["first"], None, "first"),
        ("another signer put first on the PATH", None, ["second", "first"], None, "second"),
        ("that signer removed since", "second", ["second", "first"], None, "first"),
        ("PATCH_OSSLSIGNCODE naming no file", None, ["first"], absent,
         "The signer %s is not a file that exists" % absent),
        ("PATCH_OSSLSIGNCODE naming a file that cannot run", None, ["first"], unrunnable,
         "The signer %s is there but cannot be run" % unrunnable),
        ("PATCH_OSSLSIGNCODE naming another signer", None, ["first"], wrappers["named"],
         "named"),
        ("PATCH_OSSLSIGNCODE unset again", None, ["first"], None, "first"),
    ]
    failures = []
    for name, removed, first_on_path, named, expected in steps:
        if removed:
            os.remove(wrappers[removed])
        env = password_env("env", password)
        env["PATH"] = os.pathsep.join([folders[which] for which in first_on_path] + [env["PATH"]])
        env.pop("PATCH_OSSLSIGNCODE", None)
        if named:
            env["PATCH_OSSLSIGNCODE"] = named
        before = {which: signings(which) for which in logs}
        status, output = run([os.path.join(args.source, "scripts", "build-patch.sh"),
                              "--sign", pkcs12, args.payload, build], env=env)
        last = output.strip().splitlines()[-1] if output.strip() else ""
        left = glob.glob(os.path.join(build, "*.exe*"))
        name = "installed, build-patch.sh --sign with " + name
        if expected in logs:
            signer = [which for which in logs if signings(which) > before[which]]
            if status != 0 or signer != [expected]:
                failures.append("%s: the %s signer was to sign; status %d, signed by %s:\n%s"
                                % (name, expected, status, signer, output[-2000:]))
            else:
                print("%s: signed by the %s signer" % (name, expected))
        elif status == 0 or expected not in last or left:
            failures.append("%s: was to end saying %r and leave no installer or patch; status "
                            "%d, left %s:\n%s" % (name, expected, status, left, output[-2000:]))
        else:
            print("%s: %s" % (name, last))

    # By hand: configured with the first signer, which then goes.
    shutil.rmtree(build, ignore_errors=True)
    status, output = run(
        ["cmake", "-S", args.source, "-B", build, "-G", args.generator,
         "-DCMAKE_TOOLCHAIN_FILE=" + args.toolchain, "-DPATCH_PAYLOAD=" + args.payload,
         "-DBUILD_TESTING=OFF", "-DPATCH_OSSLSIGNCODE=" + wrappers["first"],
         "-DPATCH_SIGN_PKCS12=" + pkcs12])
    os.remove(wrappers["first"])
    if status == 0:
        status, output = run(["cmake", "--build", build], env=password_env("env", password))
    expected = "The signer %s is no longer there" % wrappers["first"]
    left = glob.glob(os.path.join(build, "patch.exe*"))
    if status == 0 or expected not in " ".join(output.split()) or left:
        failures.append("a hand build whose signer went after configuring was to fail saying %r "
                        "and leave no patch; status %d, left %s:\n%s"
                        % (expected, status, left, output[-2000:]))
    else:
        print("a hand build whose signer went after configuring: refused, no patch left")
    return failures


# Ctrl-C and a kill, sent to the build's process group while the signer
# waits for a timestamp server that never answers: the signal, and what
# must then be left of the build's patch ("nothing": no file at all; "the
# next build": whatever is left, the next build in the folder removes).
INTERRUPTS = [("Ctrl-C", signal.SIGINT, "nothing"), ("a kill", signal.SIGKILL, "the next build")]


def interrupt_faults(args, wrapper_dir, certificates, password, silent):
    """Each row of INTERRUPTS, through scripts/build-patch.sh --sign."""
    script = os.path.join(args.source, "scripts", "build-patch.sh")
    build = os.path.join(args.work, "interrupted-build")
    env = password_env("env", password)
    env["PATH"] = wrapper_dir + os.pathsep + env["PATH"]
    failures = []
    for name, sent, left_to in INTERRUPTS:
        shutil.rmtree(build, ignore_errors=True)
        with open(os.path.join(args.work, "interrupted.log"), "w") as log:
            build_run = subprocess.Popen(
                [script, "--sign", os.path.join(certificates, "signing.p12"), "--timestamp-url",
                 silent, "--sign-timeout", "120", "--name", "caught", args.payload, build],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        unsigned = os.path.join(build, "caught.exe.unsigned")
        deadline = time.monotonic() + 120
        while not os.path.exists(unsigned) and build_run.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # the signer is then waiting for the server
        waiting = build_run.poll() is None and os.path.exists(unsigned)
        os.killpg(build_run.pid, sent)
        build_run.wait(timeout=60)
        if left_to == "the next build":
            run([script, args.payload, build], env=env)
        left = glob.glob(os.path.join(build, "caught.exe*"))
        if left_to == "nothing":
            left += glob.glob(os.path.join(build, "*.exe"))
        if not waiting or left:
            with open(os.path.join(args.work, "interrupted.log")) as f:
                failures.append("%s while the signer waits: %s; left %s:\n%s"
                                % (name, "sent" if waiting else "the signer never waited",
                                   left, f.read()[-1500:]))
        else:
            print("%s while the signer waits: %s left" % (name, left_to == "nothing" and
                                                          "nothing" or "what the next build "
                                                          "removed"))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--source", "--toolchain", "--generator", "--payload", "--work",
                   "--description"):
        parser.add_argument(option, required=True)
    parser.add_argument("--signer", choices=["installed", "stock"], required=True)
    parser.add_argument("--skip-status", type=int, required=True)
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    if args.signer == "stock":
        signer, program = STOCK_SIGNER, stock_signer(args.work, args.skip_status)
    else:
        signer, program = "installed", shutil.which("osslsigncode")
    certificates = os.path.join(args.work, "certificate")
    subprocess.run([os.path.join(HERE, "..", "..", "scripts", "make-certificate.sh"),
                    certificates], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(certificates, "password")) as f:
        password = f.read().strip()
    with open(args.payload, "rb") as f:
        args.payload_bytes = f.read()
    silent = silent_server()

    arguments_log = os.path.join(args.work, "signer-arguments")
    wrapper_dir = os.path.join(args.work, "signer")
    wrapper = make_wrapper(wrapper_dir, program, arguments_log)
    failures = hand_build_faults(args, signer, wrapper, certificates, password, silent)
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
    if args.signer == "installed":
        failures += lookup_faults(args, program, certificates, password)
        failures += interrupt_faults(args, wrapper_dir, certificates, password, silent)
    finish(args.work, failures)


if __name__ == "__main__":
    main()
