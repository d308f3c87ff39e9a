"""Drives the daemon's SFTP service with paramiko and prints one JSON object
of what each step gave; the C++ test judges it.

usage: sftp_probe.py HOST PORT USER PASSWORD MODE[:N]   (reads:NAME,NAME,... opens and reads each)
With SFTP_PROBE_SOURCE set, connections come from that local address.
Modes that wait for the test (held, hog) write DIR/ready once they stand and
go on when DIR/go exists.
"""
import errno
import json
import os
import socket
import struct
import subprocess
import sys
import time

import paramiko


def code(fn):
    try:
        r = fn()
        return {"ok": True, "value": r}
    except IOError as e:
        return {"ok": False, "errno": e.errno, "text": str(e)}
    except Exception as e:  # noqa: BLE001 - every failure is a finding
        return {"ok": False, "errno": None, "text": "%s: %s" % (type(e).__name__, e)}


def refused_subsystem(ch, name):
    """A subsystem request, refused either as a failed request or as one
    granted whose channel ends at once with a non-zero exit status and the
    reason on its error stream; ok only when it was served."""
    try:
        ch.invoke_subsystem(name)
    except Exception as e:  # noqa: BLE001 - a failed request is a refusal
        return {"ok": False, "errno": None, "text": "%s: %s" % (type(e).__name__, e)}
    if not ch.status_event.wait(30):
        return {"ok": True, "text": "served (no exit status within 30 s)"}
    ch.settimeout(10)
    why = b""
    try:
        while True:
            part = ch.recv_stderr(4096)
            if not part:
                break
            why += part
    except Exception:  # noqa: BLE001 - what came is the reason
        pass
    status = ch.recv_exit_status()
    return {"ok": status == 0, "status": status, "text": why.decode("utf-8", "replace")}


def transport(host, port):
    source = os.environ.get("SFTP_PROBE_SOURCE")
    sock = socket.create_connection((host, port), timeout=10, source_address=(source, 0) if source else None)
    t = paramiko.Transport(sock)
    t.start_client(timeout=10)
    return t


def files(t, user, pw):
    t.auth_password(user, pw)
    s = paramiko.SFTPClient.from_transport(t)
    out = {}
    out["listdir"] = code(lambda: sorted(s.listdir(".")))
    out["listdir_root_dotdot"] = code(lambda: sorted(s.listdir("/../..")))
    out["stat_size"] = code(lambda: s.stat("/data.bin").st_size)
    out["read"] = code(lambda: s.open("data.bin").read().hex())
    out["read_dotdot"] = code(lambda: s.open("../../data.bin").read().hex())
    out["abs_etc_passwd"] = code(lambda: s.open("/etc/passwd").read().decode())
    out["dotdot_escape"] = code(lambda: s.open("../outside.txt").read().decode())
    out["link_out_read"] = code(lambda: s.open("link_out/outside.txt").read().decode())
    out["link_out_list"] = code(lambda: s.listdir("link_out"))
    out["link_file_read"] = code(lambda: s.open("link_file").read().decode())
    out["link_in_read"] = code(lambda: s.open("link_in").read().hex())
    out["lstat_link"] = code(lambda: s.lstat("link_out").st_mode)
    out["normalize"] = code(lambda: s.normalize("../../sub/.."))
    for name, fn in [
        ("put", lambda: s.open("new.txt", "w").write(b"x")),
        ("overwrite", lambda: s.open("data.bin", "r+").write(b"x")),
        ("append", lambda: s.open("data.bin", "a").write(b"x")),
        ("mkdir", lambda: s.mkdir("newdir")),
        ("rmdir", lambda: s.rmdir("sub")),
        ("remove", lambda: s.remove("data.bin")),
        ("rename", lambda: s.rename("data.bin", "moved.bin")),
        ("chmod", lambda: s.chmod("data.bin", 0o777)),
        ("utime", lambda: s.utime("data.bin", (1, 1))),
        ("symlink", lambda: s.symlink("/etc", "evil")),
    ]:
        out["w_" + name] = code(fn)
    s.close()
    return out


def bad_passwords(t, user, pw):
    out = []
    for _ in range(3):
        out.append(code(lambda: t.auth_password(user, pw + "-wrong")))
    out.append({"active_after": t.is_active()})
    return out


def channels(t, user, pw):
    t.auth_password(user, pw)
    out = {}
    out["direct_tcpip"] = code(lambda: t.open_channel("direct-tcpip", ("127.0.0.1", 22), ("127.0.0.1", 1)) and None)
    ch = t.open_session()
    out["exec"] = code(lambda: ch.exec_command("ls"))
    ch2 = t.open_session()
    out["pty"] = code(lambda: ch2.get_pty())
    out["shell"] = code(lambda: ch2.invoke_shell())
    ch3 = t.open_session()
    out["other_subsystem"] = refused_subsystem(ch3, "scp")
    # The refusals leave the connection up: a new channel still gets SFTP.
    out["listdir_after"] = code(lambda: sorted(t.open_sftp_client().listdir(".")))
    return out


def channel_cap(t, user, pw, n):
    """Opens n session channels at once, then closes the first and lists
    over SFTP on a new one."""
    t.auth_password(user, pw)
    opened, out = [], []
    for _ in range(n):
        out.append(code(lambda: opened.append(t.open_session()) and None))
    if opened:
        opened.pop(0).close()
    out.append(code(lambda: sorted(t.open_sftp_client().listdir("."))))
    return out


def side_by_side(t, user, pw, n):
    """SFTP on n channels of one connection at once, each opened while the
    others are open; a command on one more channel and one channel past the
    n are refused; then every SFTP channel reads the same file, a block on
    each in turn. SFTP_PROBE_EXPECT names the local copy to compare with."""
    t.auth_password(user, pw)
    clients, out = [], {"opened": []}
    for i in range(n):
        out["opened"].append(code(lambda: clients.append(t.open_sftp_client()) and None))
        if i == 0:
            def command():
                ch = t.open_session(timeout=10)
                try:
                    ch.exec_command("ls")
                finally:
                    ch.close()
            out["exec"] = code(command)
    started = time.monotonic()
    out["past_limit"] = code(lambda: t.open_session(timeout=30) and None)
    out["past_limit_s"] = time.monotonic() - started
    with open(os.environ["SFTP_PROBE_EXPECT"], "rb") as f:
        expected = f.read()
    files = [c.open("data.bin") for c in clients]
    got = [b""] * len(files)
    done = [False] * len(files)
    while not all(done):
        for i, f in enumerate(files):
            if not done[i]:
                block = f.read(65536)
                got[i] += block
                done[i] = not block
    out["same"] = [g == expected for g in got]
    out["listdir_each"] = [code(lambda c=c: sorted(c.listdir("sub"))) for c in clients]
    return out


def stalled_reader(t, user, pw, reads):
    """One SFTP channel asks for many reads and never takes the answers (its
    window stays shut); a second channel of the same connection lists and
    reads meanwhile."""
    t.auth_password(user, pw)
    raw = t.open_session(window_size=65536, max_packet_size=32768)
    raw.invoke_subsystem("sftp")

    def send(kind, body):
        raw.sendall(struct.pack(">IB", len(body) + 1, kind) + body)

    def reply():
        head = b""
        while len(head) < 4:
            head += raw.recv(4 - len(head))
        n = struct.unpack(">I", head)[0]
        body = b""
        while len(body) < n:
            body += raw.recv(n - len(body))
        return body

    send(1, struct.pack(">I", 3))
    reply()
    name = b"data.bin"
    send(3, struct.pack(">II", 1, len(name)) + name + struct.pack(">II", 1, 0))
    handle_reply = reply()
    hlen = struct.unpack(">I", handle_reply[5:9])[0]
    handle = handle_reply[9:9 + hlen]
    for i in range(reads):
        send(5, struct.pack(">II", 2 + i, len(handle)) + handle + struct.pack(">QI", (i * 32768) % 300000, 32768))
    time.sleep(1)  # the server has answered what the window takes and holds the rest
    other = t.open_sftp_client()
    out = {"listdir": code(lambda: sorted(other.listdir("sub")))}
    out["read"] = code(lambda: len(other.open("data.bin").read()))
    out["stalled_open"] = raw.closed is False
    return out


def readlinks(t, user, pw, names):
    t.auth_password(user, pw)
    s = paramiko.SFTPClient.from_transport(t)
    out = {n: code(lambda n=n: s.readlink(n)) for n in names.split(",")}
    s.close()
    return out


def hold(t, user, pw, seconds):
    """A logged-in session that outlives the login grace time."""
    t.auth_password(user, pw)
    s = paramiko.SFTPClient.from_transport(t)
    time.sleep(seconds)
    return {"listdir": code(lambda: sorted(s.listdir(".")))}


def handles(t, user, pw, n):
    """Opens n files at once, then closes one and opens again."""
    t.auth_password(user, pw)
    s = paramiko.SFTPClient.from_transport(t)
    opened, out = [], []
    for _ in range(n):
        r = code(lambda: opened.append(s.open("data.bin")))
        out.append(r)
    if opened:
        opened.pop(0).close()
    out.append(code(lambda: opened.append(s.open("data.bin"))))
    return out


def logins(host, port, user, pw, n):
    """n logins one after another, each with its banner, a listing and a close."""
    out = []
    for _ in range(n):
        def one():
            t = transport(host, port)
            try:
                t.auth_password(user, pw)
                return len(paramiko.SFTPClient.from_transport(t).listdir("."))
            finally:
                t.close()
        out.append(code(one))
    return out


def accounts(host, port, user, pw, n):
    """n logins of one account held open at once, then one more after the first closed."""
    held, out = [], []
    for _ in range(n):
        t = transport(host, port)
        held.append(t)
        out.append(code(lambda: t.auth_password(user, pw) and None))
    held.pop(0).close()
    # The server counts a connection until its thread has seen the close.
    time.sleep(1)
    t = transport(host, port)
    held.append(t)
    out.append(code(lambda: t.auth_password(user, pw) and None))
    for t in held:
        t.close()
    return out


def await_go(folder, name="ready"):
    open(os.path.join(folder, name), "w").close()
    end = time.time() + 300
    while not os.path.exists(os.path.join(folder, "go")) and time.time() < end:
        time.sleep(0.05)


def held(host, port, user, pw, folder):
    """A paramiko session and an OpenSSH sftp session, both logged in and
    listing; once the test has changed the account, each asks again: what
    they still list or read, and what they were told."""
    t = transport(host, port)
    t.auth_password(user, pw)
    s = paramiko.SFTPClient.from_transport(t)
    out = {"before": code(lambda: sorted(s.listdir(".")))}
    env = dict(os.environ, SSHPASS=pw)
    # Line-buffered, so that what it listed before arrives before, not at its exit.
    argv = ["sshpass", "-e", "stdbuf", "-oL", "sftp", "-oBatchMode=no", "-oStrictHostKeyChecking=no",
            "-oUserKnownHostsFile=/dev/null", "-oPubkeyAuthentication=no"]
    source = os.environ.get("SFTP_PROBE_SOURCE")
    if source:
        argv.append("-oBindAddress=" + source)
    argv += ["-P", str(port), "-b", "-", "%s@%s" % (user, host)]
    ossh = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    ossh.stdin.write(b"ls -1\n!echo LISTED\n")
    ossh.stdin.flush()
    seen = b""
    end = time.time() + 60
    while b"LISTED" not in seen and time.time() < end:
        chunk = ossh.stdout.read1(4096)
        if not chunk:
            break
        seen += chunk
    out["openssh_before"] = seen.decode(errors="replace")
    await_go(folder)
    t0 = time.time()
    out["after_list"] = code(lambda: sorted(s.listdir(".")))
    out["after_read"] = code(lambda: s.open("hello.txt").read().decode())
    out["after_s"] = time.time() - t0
    try:
        rest, _ = ossh.communicate(b"ls -1\nget hello.txt /dev/stdout\n", timeout=60)
    except subprocess.TimeoutExpired:
        ossh.kill()
        rest, _ = ossh.communicate()
    out["openssh_after"] = rest.decode(errors="replace")
    out["openssh_rc"] = ossh.returncode
    t.close()
    return out


def hog(host, port, user, pw, arg):
    """Takes as much as the account may: up to N connections with an SFTP
    session each, then files held open on them in turn until one is
    refused; stands until the test says go, then tells which connections
    are still served. arg: N,DIR"""
    n, folder = arg.split(",", 1)
    conns, out = [], {"logins": [], "refusals": []}
    for _ in range(int(n)):
        try:
            t = transport(host, port)
            t.auth_password(user, pw)
            conns.append((t, paramiko.SFTPClient.from_transport(t)))
            out["logins"].append(True)
        except Exception as e:  # noqa: BLE001 - a refused login is a finding
            out["logins"].append(False)
            out["refusals"].append("%s: %s" % (type(e).__name__, e))
    files, refused = [], False
    for _ in range(70):
        for t, s in conns:
            try:
                files.append(s.open("hello.txt"))
            except IOError as e:
                out["refusals"].append(str(e))
                refused = True
                break
            except Exception:  # noqa: BLE001 - the connection was ended (given way to another account)
                continue
        if refused or not conns:
            break
    out["handles"] = len(files)
    await_go(folder, "ready-" + user)
    out["alive_after"] = sum(1 for t, s in conns if code(lambda s=s: s.listdir("."))["ok"])
    for t, _ in conns:
        t.close()
    return out


def stream(t, user, pw, arg):
    """Reads a file again and again, one request at a time, until the
    connection ends; writes DIR/ready once a MiB has come. Reports the bytes
    with the monotonic time they had come by (a sample per 256 KiB) and the
    error that ended it. arg: NAME,DIR"""
    name, folder = arg.split(",", 1)
    t.auth_password(user, pw)
    s = paramiko.SFTPClient.from_transport(t)
    total, samples, ready, err = 0, [], False, None
    try:
        while True:
            with s.open(name) as f:
                while True:
                    b = f.read(32768)
                    if not b:
                        break
                    total += len(b)
                    if total % (256 * 1024) < len(b):
                        samples.append([time.monotonic(), total])
                    if not ready and total >= 1024 * 1024:
                        open(os.path.join(folder, "ready"), "w").close()
                        ready = True
    except Exception as e:  # noqa: BLE001 - the end of the stream is the finding
        err = "%s: %s" % (type(e).__name__, e)
    samples.append([time.monotonic(), total])
    return {"samples": samples, "total": total, "error": err}


def reads(t, user, pw, names):
    t.auth_password(user, pw)
    s = paramiko.SFTPClient.from_transport(t)
    out = {n: code(lambda n=n: s.open(n).read().decode()) for n in names.split(",")}
    s.close()
    return out


def main():
    host, port, user, pw, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    mode, _, arg = mode.partition(":")
    # Modes that make their own connections, and those served on one
    # transport; each with how its argument is read (None: it takes none).
    own = {"logins": logins, "accounts": accounts, "held": held, "hog": hog}
    on_transport = {
        "hold": (hold, float),
        "handles": (handles, int),
        "reads": (reads, str),
        "stream": (stream, str),
        "side_by_side": (side_by_side, int),
        "stalled_reader": (stalled_reader, int),
        "readlinks": (readlinks, str),
        "channel_cap": (channel_cap, int),
        "files": (files, None),
        "bad_passwords": (bad_passwords, None),
        "channels": (channels, None),
    }
    if mode in own:
        print(json.dumps(own[mode](host, port, user, pw, arg if mode in ("held", "hog") else int(arg))))
        return
    if mode == "long_name":
        user = "x" * int(arg)
        mode = "bad_passwords"
    t = transport(host, port)
    try:
        fn, kind = on_transport[mode]
        result = fn(t, user, pw) if kind is None else fn(t, user, pw, kind(arg))
    finally:
        t.close()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
