#!/usr/bin/python3
"""A throwaway PostgreSQL cluster for the tests, from Debian's postgresql package.

    pgcluster.py start [FILE]   makes and starts a cluster; prints one JSON line:
                                {"root", "port", "pid", "uri", "passfile", "socket"}
                                and, given FILE, writes it there too (ctest's fixture
                                hands the cluster to the test files this way)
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


def start(state=None):
    bin_dir = binaries()
    root = tempfile.mkdtemp(prefix="pg", dir="/tmp")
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
    port = free_port()
    options = "-c listen_addresses=127.0.0.1 -p %d -k %s -c fsync=on -c max_connections=200" % (
        port, sock)
    run(as_server_user([os.path.join(bin_dir, "pg_ctl"), "-D", data, "-l",
                        os.path.join(sock, "server.log"), "-o", options, "-w", "-t", "30",
                        "start"]))
    with open(os.path.join(data, "postmaster.pid")) as f:
        pid = int(f.readline())
    psql = os.path.join(bin_dir, "psql")
    run(as_server_user([psql, "-X", "-q", "-h", sock, "-p", str(port), "-U", "postgres", "-d",
                        "postgres", "-v", "ON_ERROR_STOP=1", "-c",
                        "CREATE ROLE postrix LOGIN PASSWORD '%s'" % password, "-c",
                        "CREATE DATABASE postrix OWNER postrix"]))
    passfile = os.path.join(root, "pgpass")
    with open(passfile, "w") as f:
        f.write("127.0.0.1:%d:*:postrix:%s\n" % (port, password))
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


def stop(root):
    if os.path.isfile(root):
        state = root
        try:
            with open(state) as f:
                root = json.loads(f.readline())["root"]
        except (OSError, ValueError, KeyError):
            sys.exit("pgcluster: %s names no cluster" % state)
        os.unlink(state)
    if not root.startswith("/tmp/pg") or "/" in root[len("/tmp/"):]:
        sys.exit("pgcluster: %s is no cluster folder of this script" % root)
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
    if sys.argv[1:2] == ["start"] and len(sys.argv) <= 3:
        start(sys.argv[2] if len(sys.argv) == 3 else None)
    elif len(sys.argv) == 3 and sys.argv[1] == "stop":
        stop(sys.argv[2])
    else:
        sys.exit(__doc__)
