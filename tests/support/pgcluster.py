#!/usr/bin/python3
"""A throwaway PostgreSQL cluster for the tests, from Debian's postgresql package.

    pgcluster.py start [FILE] [--listen ADDRESS --hba CIDR]
                                makes and starts a cluster; prints one JSON line:
                                {"root", "port", "pid", "uri", "passfile", "socket"}
                                and, given FILE, writes it there too (ctest's fixture
                                hands the cluster to the test files this way).
                                With --listen it also listens on ADDRESS (the pgpass file
                                covers it) and takes password sign-ins from CIDR.
    pgcluster.py restart ROOT [SECONDS]
                                shuts the server down at once (pg_ctl stop -m immediate, as
                                a crash would), waits SECONDS (default 1) and starts it again
                                with the same settings; prints the new PID
    pgcluster.py stop ROOT      stops the cluster in ROOT (by its PID) and removes ROOT
    pgcluster.py stop FILE      the same for the cluster a start wrote to FILE, and
                                removes FILE

The cluster lives in a fresh folder with a short path under /tmp (a unix socket's
path must stay under about 100 bytes), listens on a free loopback port and on its
own unix socket, and has one role, "postrix", with a random password, that owns the
database "postrix". The password is in a pgpass file in ROOT (libpq's PGPASSFILE),
never in the URI. initdb and the server refuse to run as root, so as root they run
as the postgres account the package makes.
"""

import glob
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def binaries():
    versions = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                      key=lambda p: int(p.split("/")[4]))
    if not versions:
        sys.exit("pgcluster: no PostgreSQL server (Debian's postgresql package) installed")
    return os.path.dirname(versions[-1])


def as_server_user(argv):
    if os.getuid() == 0:
        return ["runuser", "-u", "postgres", "--"] + argv
    return argv


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(argv, **kw):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if result.returncode != 0:
        sys.exit("pgcluster: %s failed:\n%s" % (" ".join(argv), result.stdout))
    return result.stdout


def start(state=None, listen=None, hba=None):
    bin_dir = binaries()
    root = tempfile.mkdtemp(prefix="pg", dir="/tmp")
    # A start that fails at any step (initdb, the server, psql) leaves no
    # folder and no server behind.
    try:
        make_cluster(bin_dir, root, state, listen, hba)
    except BaseException:
        stop(root)
        raise


def make_cluster(bin_dir, root, state, listen, hba):
    os.chmod(root, 0o711)
    data = os.path.join(root, "data")
    sock = os.path.join(root, "s")
    os.mkdir(sock)
    if os.getuid() == 0:
        server = pwd.getpwnam("postgres")
        os.chown(sock, server.pw_uid, server.pw_gid)
        os.mkdir(data, 0o700)
        os.chown(data, server.pw_uid, server.pw_gid)
    password = secrets.token_hex(16)
    pwfile = os.path.join(root, "superuser.pw")
    superuser_password = secrets.token_hex(16)
    with open(pwfile, "w") as f:
        f.write(superuser_password + "\n")
    os.chmod(pwfile, 0o644)
    run(as_server_user([os.path.join(bin_dir, "initdb"), "-D", data, "-U", "postgres",
                        "--pwfile", pwfile, "--auth-local=trust", "--auth-host=scram-sha-256",
                        "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"]))
    os.unlink(pwfile)
    if hba:
        with open(os.path.join(data, "pg_hba.conf"), "a") as f:
            f.write("host all postrix %s scram-sha-256\n" % hba)
    port = free_port()
    addresses = "127.0.0.1" + (("," + listen) if listen else "")
    options = "-c listen_addresses=%s -p %d -k %s -c fsync=on -c max_connections=200" % (
        addresses, port, sock)
    with open(os.path.join(root, "options"), "w") as f:
        f.write(options)
    pid = start_server(bin_dir, root, options)
    psql = os.path.join(bin_dir, "psql")
    run(as_server_user([psql, "-X", "-q", "-h", sock, "-p", str(port), "-U", "postgres", "-d",
                        "postgres", "-v", "ON_ERROR_STOP=1", "-c",
                        "CREATE ROLE postrix LOGIN PASSWORD '%s'" % password, "-c",
                        "CREATE DATABASE postrix OWNER postrix"]))
    passfile = os.path.join(root, "pgpass")
    with open(passfile, "w") as f:
        f.write("127.0.0.1:%d:*:postrix:%s\n" % (port, password))
        if listen:
            f.write("%s:%d:*:postrix:%s\n" % (listen, port, password))
        f.write("%s:%d:*:postrix:%s\n" % (sock, port, password))
    os.chmod(passfile, 0o600)
    line = json.dumps({"root": root, "port": port, "pid": pid,
                       "uri": "postgresql://postrix@127.0.0.1:%d/postrix" % port,
                       "passfile": passfile, "socket": sock})
    if state:
        with open(state + ".new", "w") as f:
            f.write(line + "\n")
        os.replace(state + ".new", state)
    print(line)


def start_server(bin_dir, root, options):
    data = os.path.join(root, "data")
    run(as_server_user([os.path.join(bin_dir, "pg_ctl"), "-D", data, "-l",
                        os.path.join(root, "s", "server.log"), "-o", options, "-w", "-t", "30",
                        "start"]))
    with open(os.path.join(data, "postmaster.pid")) as f:
        return int(f.readline())


def check_root(root):
    if not root.startswith("/tmp/pg") or "/" in root[len("/tmp/"):]:
        sys.exit("pgcluster: %s is no cluster folder of this script" % root)


def restart(root, seconds):
    check_root(root)
    bin_dir = binaries()
    with open(os.path.join(root, "options")) as f:
        options = f.read()
    run(as_server_user([os.path.join(bin_dir, "pg_ctl"), "-D", os.path.join(root, "data"),
                        "-m", "immediate", "-w", "stop"]))
    time.sleep(seconds)
    print(start_server(bin_dir, root, options))


def stop(root):
    if os.path.isfile(root):
        state = root
        try:
            with open(state) as f:
                root = json.loads(f.readline())["root"]
        except (OSError, ValueError, KeyError):
            sys.exit("pgcluster: %s names no cluster" % state)
        os.unlink(state)
    check_root(root)
    pidfile = os.path.join(root, "data", "postmaster.pid")
    try:
        with open(pidfile) as f:
            pid = int(f.readline())
    except (OSError, ValueError):
        pid = None
    if pid:
        try:
            os.kill(pid, signal.SIGQUIT)  # immediate shutdown
        except ProcessLookupError:
            pid = None
        deadline = time.time() + 10
        while pid and time.time() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["start"] and len(sys.argv) in (2, 3, 6, 7):
        args = sys.argv[2:]
        state = args.pop(0) if len(args) % 2 == 1 else None
        if args and (args[0] != "--listen" or args[2] != "--hba"):
            sys.exit(__doc__)
        start(state, *(args[1::2] if args else ()))
    elif len(sys.argv) in (3, 4) and sys.argv[1] == "restart":
        restart(sys.argv[2], float(sys.argv[3]) if len(sys.argv) == 4 else 1.0)
    elif len(sys.argv) == 3 and sys.argv[1] == "stop":
        stop(sys.argv[2])
    else:
        sys.exit(__doc__)
