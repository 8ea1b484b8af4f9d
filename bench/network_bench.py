#!/usr/bin/env python3
"""Network comparisons for scripts/bench, each against a public peer in the same run.

- download: one 512 MiB file from nginx over loopback to disk, our downloader
  (virelan_bench_download) against `curl -o`;
- list: a gzip list of 1,000,000 entries from nginx, fetched, inflated and parsed
  (virelan_bench_fetch_list) against `curl -s URL | gzip -dc > /dev/null`; for
  reference also against `curl | pigz -dc` and against `libdeflate-gunzip -c`
  of the local file (a floor for inflating alone, with neither network nor
  parse);
- server: the same 512 MiB file fetched by curl from our dev server
  (virelan-update-server) against nginx;
- signed update: the same file published with `virelan-make-list --sign` and
  installed by a whole update run of a launcher with the update key
  (virelan_bench_signed_update: list, signature check, download, SHA-256 check,
  flush to disk, rename) against `curl -o`; beside it the same run without a
  key, whose only difference is the two checks;
- load: many keep-alive clients at once (wrk, 400 connections, 2 threads) asking
  for a small file, our dev server against nginx; the figure is the time of
  10,000 requests at the rate each sustained, and any socket error or non-2xx
  answer on our side fails the run;
- signed list: the 1,000,000-entry list signed with minisign, fetched and
  checked as a launcher with a key does, against the same fetch without a key;
  the signature check's own time (signature file fetch, verification, trusted
  comment, every digest) is printed beside the fetch.

Each pair runs alternately RUNS times; the table gives the median wall time of
each side, their ratio ours/peer and the peak RSS (from /usr/bin/time -v) of
the process measured. Files live in a temporary directory removed at the end.

Downloads in detail (also alone, with --only downloads): the 512 MiB file and
a 4 MiB one from nginx, written to disk (the temporary directory) and to tmpfs
(/dev/shm), our downloader against `curl -o` and `wget -O`, the three taking
turns in every run; each cell is the median with the spread (fastest to
slowest run) and the peak RSS. Then resuming: the time from a download cut at
half of the 512 MiB file (the first half already on disk) to the whole file,
against downloading it again from the start.
"""
import argparse
import gzip
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_nginx(work, name, servers, ports):
    """nginx with the server blocks `servers`, once each of `ports` answers."""
    conf = os.path.join(work, f"{name}.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
pid {work}/{name}.pid;
error_log {work}/{name}-error.log;
events {{ worker_connections 1024; }}
http {{
  log_format sizes '$request_uri $status $request_length $bytes_sent';
  access_log off;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  sendfile on;
  default_type application/octet-stream;
{servers}}}
""")
    process = subprocess.Popen(["nginx", "-p", work, "-c", conf, "-g", "daemon off;"],
                               stderr=subprocess.DEVNULL)
    for port in ports:
        wait_for_port(port)
    return process


def start_nginx(root, work):
    """nginx serving `root` over plain HTTP on a free port: (process, port)."""
    port = free_port()
    return run_nginx(work, "nginx", f"  server {{ listen 127.0.0.1:{port}; root {root}; }}\n",
                     [port]), port


def start_dev_server(binary, root, work):
    # The server logs every request on stdout: into a file, as a server logs,
    # never a pipe, whose reader could fall behind under load and stop the
    # server on a full pipe (a load test makes hundreds of thousands of lines).
    log = os.path.join(work, "dev-server.log")
    process = subprocess.Popen([binary, "--root", root, "--port", "0"], stdout=open(log, "w"))
    for _ in range(200):
        with open(log) as f:
            line = f.readline()
        if line.endswith("\n"):
            return process, int(line.rsplit(":", 1)[1])
        if process.poll() is not None:
            break
        time.sleep(0.05)
    sys.exit("network_bench: the dev server did not say where it listens")


def wait_for_port(port):
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"network_bench: nothing listens on port {port}")


def timed_env(command, env):
    """timed() with the environment `env` for the command."""
    return timed(command, env=env)


def timed(command, shell=False, env=None):
    """Wall seconds and peak RSS (KiB) of one run; exits on failure."""
    out = tempfile.NamedTemporaryFile(delete=False)
    out.close()
    full = ["/usr/bin/time", "-v", "-o", out.name]
    full += ["sh", "-c", command] if shell else command
    start = time.monotonic()
    result = subprocess.run(full, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=dict(env if env is not None else os.environ,
                                     VIRELAN_BENCH_LOG="1"))
    wall = time.monotonic() - start
    text = open(out.name).read()
    os.unlink(out.name)
    if result.returncode != 0:
        sys.exit(f"network_bench: failed: {command}\n{result.stdout.decode(errors='replace')[-3000:]}")
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    return wall, rss


# The slowest answer wrk saw from each port, in ms, over every run.
worst_latency_ms = {}


def wrk_load(port, connections=400, seconds=3):
    """wrk against a small file: (seconds per 10,000 requests, 0); fails on errors.

    wrk counts an answer slower than its timeout as an error; the timeout is
    10 s, so a slow answer (nginx keeps some clients waiting up to a second or
    two under this load on 2 cores) counts as slow, and only a reset, a
    refused connection or a non-2xx answer fails the run."""
    out = subprocess.run(["wrk", "-c", str(connections), "-t", "2", "-d", f"{seconds}s",
                          "--timeout", "10s", f"http://127.0.0.1:{port}/tiny.bin"],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    if "Socket errors" in out or "Non-2xx" in out:
        sys.exit(f"network_bench: wrk saw errors against port {port}:\n{out}")
    worst = re.search(r"Latency\s+\S+\s+\S+\s+([0-9.]+)(us|ms|s)\b", out)
    if worst:
        ms = float(worst.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[worst.group(2)]
        worst_latency_ms[port] = max(ms, worst_latency_ms.get(port, 0))
    return 10000 / rate, 0


def download_table(args, work, root, nginx_port):
    """The download comparison: sizes x media x {ours, curl, wget}; rows for the JSON."""
    bench_download = os.path.join(args.bin, "virelan_bench_download")
    small = os.path.join(root, "small.bin")
    with open(small, "wb") as f:
        f.write(os.urandom(4 << 20))
    big_size = args.file_mib << 20
    media = [("disk", work)]
    if os.path.isdir("/dev/shm"):
        media.append(("tmpfs", tempfile.mkdtemp(prefix="virelan-netbench-", dir="/dev/shm")))
    rows = []
    print(f"{'download (median [fastest..slowest], peak RSS)':<44} {'ours':>26} {'curl -o':>26} "
          f"{'wget -O':>26} {'/curl':>6} {'/wget':>6}")
    try:
        for size_name, path, size in ((f"{args.file_mib} MiB", "/big.bin", big_size),
                                      ("4 MiB", "/small.bin", 4 << 20)):
            for medium, directory in media:
                target = os.path.join(directory, "out.bin")
                url = f"http://127.0.0.1:{nginx_port}{path}"
                sides = {
                    "ours": lambda: timed([bench_download, "127.0.0.1", str(nginx_port), path,
                                           target, str(size)]),
                    "curl": lambda: timed(["curl", "-s", "-o", target, url]),
                    "wget": lambda: timed(["wget", "-q", "-O", target, url]),
                }
                results = {k: [] for k in sides}
                for run in range(args.runs):
                    # Each run in another order, so no side always follows another.
                    order = list(sides)[run % 3:] + list(sides)[:run % 3]
                    for side in order:
                        if os.path.exists(target):
                            os.unlink(target)
                        results[side].append(sides[side]())
                cells = {}
                for side, runs in results.items():
                    walls = sorted(w for w, _ in runs)
                    cells[side] = (statistics.median(walls), walls[0], walls[-1],
                                   max(r for _, r in runs) / 1024)
                name = f"download {size_name} to {medium}"

                def cell(c):
                    return f"{c[0]:6.3f}s [{c[1]:.3f}..{c[2]:.3f}] {c[3]:5.1f}MB"
                print(f"{name:<44} {cell(cells['ours']):>26} {cell(cells['curl']):>26} "
                      f"{cell(cells['wget']):>26} {cells['ours'][0] / cells['curl'][0]:6.2f} "
                      f"{cells['ours'][0] / cells['wget'][0]:6.2f}")
                rows.append({"pair": f"{name} (peer: curl -o)", "ours_s": cells["ours"][0],
                             "peer_s": cells["curl"][0], "ours_rss_mb": cells["ours"][3],
                             "peer_rss_mb": cells["curl"][3], "runs": args.runs,
                             "ours_spread_s": cells["ours"][1:3],
                             "peer_spread_s": cells["curl"][1:3], "wget_s": cells["wget"][0],
                             "wget_spread_s": cells["wget"][1:3],
                             "wget_rss_mb": cells["wget"][3]})
                if os.path.exists(target):
                    os.unlink(target)

        # A download cut at half: the first half is on disk (put there before
        # each timed run), and the resumed download asks for the rest.
        target = os.path.join(work, "out.bin")
        big = os.path.join(root, "big.bin")
        half = big_size // 2

        def cut_at_half():
            with open(big, "rb") as source, open(target, "wb") as out:
                left = half
                while left > 0:
                    piece = source.read(min(left, 8 << 20))
                    out.write(piece)
                    left -= len(piece)

        def resumed():
            cut_at_half()
            return timed([bench_download, "127.0.0.1", str(nginx_port), "/big.bin", target,
                          str(big_size), "resume"])

        def again():
            cut_at_half()
            return timed([bench_download, "127.0.0.1", str(nginx_port), "/big.bin", target,
                          str(big_size)])
        results = {"resumed": [], "again": []}
        for _ in range(args.runs):
            results["resumed"].append(resumed())
            results["again"].append(again())
        if os.path.getsize(target) != big_size:
            sys.exit("network_bench: the resumed download is not whole")
        r = sorted(w for w, _ in results["resumed"])
        a = sorted(w for w, _ in results["again"])
        name = f"cut at 50% of {args.file_mib} MiB: resume vs again from 0"
        print(f"{name:<44} {statistics.median(r):6.3f}s [{r[0]:.3f}..{r[-1]:.3f}]"
              f"  again {statistics.median(a):6.3f}s [{a[0]:.3f}..{a[-1]:.3f}]"
              f"  ratio {statistics.median(r) / statistics.median(a):.2f}")
        rows.append({"pair": f"resume at 50% of {args.file_mib} MiB (peer: again from 0)",
                     "ours_s": statistics.median(r), "peer_s": statistics.median(a),
                     "ours_rss_mb": max(x for _, x in results["resumed"]) / 1024,
                     "peer_rss_mb": max(x for _, x in results["again"]) / 1024,
                     "runs": args.runs, "ours_spread_s": [r[0], r[-1]],
                     "peer_spread_s": [a[0], a[-1]]})
        os.unlink(target)
    finally:
        for medium, directory in media[1:]:
            shutil.rmtree(directory, ignore_errors=True)
    return rows


def make_authority(work):
    """A throw-away authority and a certificate for localhost and 127.0.0.1 signed by it:
    (authority's certificate, server certificate, server key)."""
    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ca_key, ca = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, request, certificate = (os.path.join(work, n) for n in ("tls.key", "tls.csr", "tls.pem"))
    extensions = os.path.join(work, "tls.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
            "-days", "2", "-subj", "/CN=virelan bench authority")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
            "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", certificate, "-days", "2", "-extfile", extensions)
    os.chmod(key, 0o644)
    return ca, certificate, key


def start_source_nginx(root, work, certificate, key):
    """nginx for the sources figures: TLS on one port, and plain HTTP on another whose
    access log gives each request's size and the bytes sent: (process, tls port, plain
    port, access log)."""
    tls_port, plain_port = free_port(), free_port()
    log = os.path.join(work, "sources-access.log")
    servers = (f"  server {{ listen 127.0.0.1:{tls_port} ssl; root {root};\n"
               f"           ssl_certificate {certificate}; ssl_certificate_key {key}; }}\n"
               f"  server {{ listen 127.0.0.1:{plain_port}; root {root}; "
               f"access_log {log} sizes; }}\n")
    return run_nginx(work, "sources-nginx", servers, [tls_port, plain_port]), tls_port, \
        plain_port, log


def silent_server():
    """A source that accepts connections and never answers: (port, stop function)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    held = []
    stopped = []

    def hold():
        while not stopped:
            try:
                connection, _ = listener.accept()
                held.append(connection)
            except OSError:
                return
    import threading
    threading.Thread(target=hold, daemon=True).start()

    def stop():
        stopped.append(True)
        listener.close()
        for c in held:
            c.close()
    return listener.getsockname()[1], stop


def time_pairs(pairs):
    """Each pair (ours, peer, runs) run alternately; a row per pair, printed as it goes."""
    rows = []
    print(f"{'sources pair (median [fastest..slowest])':<72} {'ours':>22} {'peer':>22} "
          f"{'ours/peer':>9}")
    for name, (ours, peer, runs) in pairs.items():
        results = {"ours": [], "peer": []}
        for run in range(runs):
            for side in (("ours", "peer") if run % 2 == 0 else ("peer", "ours")):
                results[side].append((ours if side == "ours" else peer)())
        o = sorted(w for w, _ in results["ours"])
        p = sorted(w for w, _ in results["peer"])
        om, pm = statistics.median(o), statistics.median(p)
        print(f"{name:<72} {om:7.3f}s [{o[0]:.3f}..{o[-1]:.3f}] "
              f"{pm:7.3f}s [{p[0]:.3f}..{p[-1]:.3f}] {om / pm:9.2f}")
        rows.append({"pair": name.split(" (")[0], "ours_s": om, "peer_s": pm,
                     "ours_rss_mb": max(r for _, r in results["ours"]) / 1024,
                     "peer_rss_mb": max(r for _, r in results["peer"]) / 1024,
                     "runs": runs, "ours_spread_s": [o[0], o[-1]],
                     "peer_spread_s": [p[0], p[-1]]})
    return rows


def unchanged_start_bytes(update_from, good, access_log, plain_port):
    """Bytes on the wire for an unchanged start: a run installs, then a second run in the
    same place asks for the list on its validators. Peer: what a start without a kept
    list moves for the benchmark's 1M-entry list (curl's request, headers and body)."""
    update_from(good)
    before = os.path.getsize(access_log)
    update_from(good, keep=True)
    with open(access_log) as f:
        f.seek(before)
        lines = [line.split() for line in f if line.strip()]
    ours_bytes = sum(int(fields[2]) + int(fields[3]) for fields in lines)
    statuses = " ".join(f"{fields[0].rsplit('/', 1)[-1]} {fields[1]}" for fields in lines)
    whole = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w",
                            "%{size_request} %{size_header} %{size_download}",
                            f"http://127.0.0.1:{plain_port}/list.txt.gz"],
                           check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    peer_bytes = sum(int(x) for x in whole)
    name = "bytes per unchanged start (ours: conditional list, peer: 1M-entry list whole)"
    print(f"{name:<72} {ours_bytes:>10} B {peer_bytes:>12} B {ours_bytes / peer_bytes:9.6f}"
          f"  ({statuses})")
    return {"pair": name.split(" (")[0], "ours_bytes": ours_bytes, "peer_bytes": peer_bytes,
            "answers": statuses}


def sources_table(args, work, root, big, key, key_line):
    """Rows for HTTPS, failover and the conditional list, each against its peer."""
    ca, certificate, tls_key = make_authority(work)
    nginx, tls_port, plain_port, access_log = start_source_nginx(root, work, certificate, tls_key)
    silent_port, stop_silent = silent_server()
    target = os.path.join(work, "out.bin")
    config = os.path.join(work, "sources-config")
    # A small build, published and signed as an admin does: failover is about
    # the time before the first byte, not the download.
    small = os.path.join(root, "small-up")
    os.makedirs(small, exist_ok=True)
    with open(os.path.join(small, "client_v0001"), "wb") as f:
        f.write(os.urandom(4 << 20))
    subprocess.run([os.path.join(args.bin, "virelan-make-list"), small, "--sign", key],
                   check=True, stdout=subprocess.DEVNULL)
    for name in os.listdir(small):
        os.chmod(os.path.join(small, name), 0o644)
    good = f"http://127.0.0.1:{plain_port}/small-up/"
    down = f"http://127.0.0.1:{free_port()}/small-up/"
    silent = f"http://127.0.0.1:{silent_port}/small-up/"

    def update_from(sources, keep=False):
        if not keep:
            shutil.rmtree(config, ignore_errors=True)
        command = [os.path.join(args.bin, "virelan_bench_signed_update"), "127.0.0.1",
                   str(plain_port), "/small-up", "manifest_linux32_executables.txt.gz", config,
                   key_line]
        env = dict(os.environ, VIRELAN_BENCH_SOURCES=sources)
        return timed_env(command, env)

    bench_download = os.path.join(args.bin, "virelan_bench_download")
    tls_env = dict(os.environ, VIRELAN_BENCH_TLS="1", SSL_CERT_FILE=ca)
    pairs = {
        f"download {args.file_mib} MiB over HTTPS (ours: downloader, peer: curl -o)": (
            lambda: timed_env([bench_download, "localhost", str(tls_port), "/big.bin", target],
                              tls_env),
            lambda: timed(["curl", "-s", "--cacert", ca, "-o", target,
                           f"https://localhost:{tls_port}/big.bin"]), args.runs),
        "update past a refused first source (ours: refused, then the good one; peer: the good "
        "one alone)": (
            lambda: update_from(f"{down};{good}"),
            lambda: update_from(good), args.runs),
        "update past a silent first source (ours: silent, then the good one; peer: the good "
        "one alone)": (
            lambda: update_from(f"{silent};{good}"),
            lambda: update_from(good), min(args.runs, 3)),
    }
    try:
        rows = time_pairs(pairs)
        rows.append(unchanged_start_bytes(update_from, good, access_log, plain_port))
    finally:
        stop_silent()
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()
    return rows


def make_list(path, count):
    """A gzip list of `count` entries, newest first; returns the entries' own size and the
    list's uncompressed size, in bytes."""
    rng = random.Random(1)
    own = 0
    text = 0
    with gzip.open(path, "wb", compresslevel=6) as f:
        batch = []
        for i in range(count, 0, -1):
            digest = hashlib.sha256(rng.getrandbits(64).to_bytes(8, "little")).hexdigest()
            name = f"data/maps/client_file_{i:07d}.pak"
            batch.append(f"{digest} {rng.randrange(1, 1 << 24)} {name}\n")
            text += len(batch[-1])
            # what the list keeps per entry: a 16-byte header, the hex digest
            # packed two digits a byte and the name with its terminator, carved
            # from one arena at 8-byte alignment (no allocator headers)
            own += (16 + len(digest) // 2 + len(name) + 1 + 7) // 8 * 8
            if len(batch) == 10000:
                f.write("".join(batch).encode())
                batch = []
        f.write("".join(batch).encode())
    return own, text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="directory of the built programs")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--file-mib", type=int, default=512)
    parser.add_argument("--list-entries", type=int, default=1000000)
    parser.add_argument("--json", help="also write the rows to this file for bench/report.py")
    parser.add_argument("--only", choices=["all", "downloads", "sources"], default="all",
                        help="downloads: only the download comparison and the resume; "
                        "sources: only HTTPS, failover and the conditional list")
    args = parser.parse_args()
    for tool in ("nginx", "curl", "wget", "gzip", "minisign", "wrk", "pigz", "libdeflate-gunzip",
                 "openssl"):
        if shutil.which(tool) is None:
            sys.exit(f"network_bench: {tool} is missing (scripts/deps installs it)")

    work = tempfile.mkdtemp(prefix="virelan-netbench-")
    # nginx's workers run as an unprivileged user: they must be able to read.
    os.chmod(work, 0o755)
    root = os.path.join(work, "root")
    os.makedirs(root)
    servers = []
    try:
        big = os.path.join(root, "big.bin")
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(args.file_mib):
                f.write(chunk)
        if args.only == "downloads":
            nginx, nginx_port = start_nginx(root, work)
            servers.append(nginx)
            rows = download_table(args, work, root, nginx_port)
            if args.json:
                with open(args.json, "w") as f:
                    json.dump(rows, f, indent=1)
            return
        own, text = make_list(os.path.join(root, "list.txt.gz"), args.list_entries)
        with open(os.path.join(root, "tiny.bin"), "wb") as f:
            f.write(os.urandom(1000))
        nginx, nginx_port = start_nginx(root, work)
        servers.append(nginx)
        dev, dev_port = start_dev_server(os.path.join(args.bin, "virelan-update-server"), root, work)
        servers.append(dev)
        target = os.path.join(work, "out.bin")

        # The update key, the build published and signed as an admin does, and
        # the big list signed with minisign itself.
        key = os.path.join(work, "bench.key")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", key + ".pub", "-s", key],
                       check=True, stdout=subprocess.DEVNULL)
        key_line = open(key + ".pub").read().splitlines()[1]
        published = os.path.join(root, "up")
        os.makedirs(published)
        os.link(big, os.path.join(published, "client_v0001"))
        subprocess.run([os.path.join(args.bin, "virelan-make-list"), published, "--sign", key],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["minisign", "-S", "-s", key, "-m", os.path.join(root, "list.txt.gz")],
                       check=True, stdout=subprocess.DEVNULL)
        os.chmod(os.path.join(root, "list.txt.gz.minisig"), 0o644)
        if args.only == "sources":
            rows = sources_table(args, work, root, big, key, key_line)
            if args.json:
                with open(args.json, "w") as f:
                    json.dump(rows, f, indent=1)
            return
        config = os.path.join(work, "config")

        def update_run(keys):
            shutil.rmtree(config, ignore_errors=True)
            command = [os.path.join(args.bin, "virelan_bench_signed_update"), "127.0.0.1",
                       str(nginx_port), "/up", "manifest_linux32_executables.txt.gz", config]
            return timed(command + ([keys] if keys else []))

        fetch_list = [os.path.join(args.bin, "virelan_bench_fetch_list"), "127.0.0.1",
                      str(nginx_port), "/list.txt.gz"]

        # Row keys are what bench/report.py knows the pairs by.
        pairs = {
            "download 512 MiB (ours: downloader, peer: curl -o)": (
                lambda: timed([os.path.join(args.bin, "virelan_bench_download"), "127.0.0.1",
                               str(nginx_port), "/big.bin", target]),
                lambda: timed(["curl", "-s", "-o", target,
                               f"http://127.0.0.1:{nginx_port}/big.bin"])),
            "list of 1M entries (ours: fetch+inflate+parse, peer: curl | gzip -dc)": (
                lambda: timed([os.path.join(args.bin, "virelan_bench_fetch_list"), "127.0.0.1",
                               str(nginx_port), "/list.txt.gz"]),
                lambda: timed(f"curl -s http://127.0.0.1:{nginx_port}/list.txt.gz | "
                              "gzip -dc > /dev/null", shell=True)),
            "list of 1M entries against pigz (ours: fetch+inflate+parse, peer: curl | pigz -dc)": (
                lambda: timed(fetch_list),
                lambda: timed(f"curl -s http://127.0.0.1:{nginx_port}/list.txt.gz | "
                              "pigz -dc > /dev/null", shell=True)),
            "list of 1M entries against an inflate floor (ours: fetch+inflate+parse, peer: "
            "libdeflate-gunzip -c of the local file)": (
                lambda: timed(fetch_list),
                lambda: timed(f"libdeflate-gunzip -c {os.path.join(root, 'list.txt.gz')} "
                              "> /dev/null", shell=True)),
            "signed update of 512 MiB (ours: run with key, peer: curl -o)": (
                lambda: update_run(key_line),
                lambda: timed(["curl", "-s", "-o", target,
                               f"http://127.0.0.1:{nginx_port}/up/client_v0001"])),
            "update checks of 512 MiB (ours: run with key, peer: run without)": (
                lambda: update_run(key_line),
                lambda: update_run(None)),
            "signed list of 1M entries (ours: fetch+check, peer: fetch)": (
                lambda: timed(fetch_list + [key_line]),
                lambda: timed(fetch_list)),
            "serve 10,000 small requests to 400 keep-alive clients (ours: dev server, peer: nginx)": (
                lambda: wrk_load(dev_port),
                lambda: wrk_load(nginx_port)),
            "serve 512 MiB to curl (ours: dev server, peer: nginx)": (
                lambda: timed(["curl", "-s", "-o", target,
                               f"http://127.0.0.1:{dev_port}/big.bin"]),
                lambda: timed(["curl", "-s", "-o", target,
                               f"http://127.0.0.1:{nginx_port}/big.bin"])),
        }
        print(f"{'network pair':<72} {'ours':>8} {'peer':>8} {'ours/peer':>9} "
              f"{'ours RSS':>9} {'peer RSS':>9}")
        rows = []
        for name, (ours, peer) in pairs.items():
            results = {"ours": [], "peer": []}
            for _ in range(args.runs):
                results["ours"].append(ours())
                results["peer"].append(peer())
            o = statistics.median(w for w, _ in results["ours"])
            p = statistics.median(w for w, _ in results["peer"])
            orss = max(r for _, r in results["ours"]) / 1024
            prss = max(r for _, r in results["peer"]) / 1024
            print(f"{name:<72} {o:7.2f}s {p:7.2f}s {o / p:9.2f} {orss:7.1f}MB {prss:7.1f}MB")
            row = {"pair": name.split(" (")[0], "ours_s": o, "peer_s": p,
                   "ours_rss_mb": orss, "peer_rss_mb": prss, "runs": args.runs}
            if name.startswith("serve 512"):
                row["rss_of"] = "curl"
            if name.startswith("serve 10,000"):
                row["load"] = True
                row["ours_worst_ms"] = worst_latency_ms.get(dev_port, 0)
                row["peer_worst_ms"] = worst_latency_ms.get(nginx_port, 0)
                print(f"{'  slowest answer':<72} {row['ours_worst_ms']:7.0f}ms "
                      f"{row['peer_worst_ms']:7.0f}ms")
            if name.startswith("list of 1M entries (ours"):
                print(f"{'  entries own size':<72} {own / 1048576:7.1f}MB "
                      f"(ours peak RSS / own size {orss * 1048576 / own:.2f}; / the list's "
                      f"text, {text / 1048576:.1f} MB, {orss * 1048576 / text:.2f})")
                row["text_mb"] = text / 1048576
                row["entries_own_mb"] = own / 1048576
            rows.append(row)
        print()
        rows += download_table(args, work, root, nginx_port)
        print()
        rows += sources_table(args, work, root, big, key, key_line)
        print()
        # The signature check's own time, beside the fetch it follows.
        checks = []
        for _ in range(args.runs):
            out = subprocess.run(fetch_list + [key_line], check=True, stdout=subprocess.PIPE,
                                 text=True).stdout
            m = re.search(r"fetch ([0-9.]+) s, signature check ([0-9.]+) s", out)
            checks.append((float(m.group(1)), float(m.group(2))))
        fetch_s = statistics.median(f for f, _ in checks)
        check_s = statistics.median(c for _, c in checks)
        print(f"{'  signed list of 1M entries: signature check after the fetch':<72} "
              f"{check_s:7.3f}s (fetch {fetch_s:.2f}s)")
        for row in rows:
            if row["pair"] == "signed list of 1M entries":
                row["check_s"] = check_s
                row["fetch_s"] = fetch_s
        print("(wall time, median of the runs; peak RSS of the measured process: for the dev "
              "server row, of curl)")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(rows, f, indent=1)
    finally:
        for s in servers:
            s.send_signal(signal.SIGTERM)
            s.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
