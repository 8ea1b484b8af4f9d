#!/usr/bin/env python3
"""Hostile update servers for scripts/bench: how long our client takes to give
up, and how much memory it holds meanwhile, beside curl with the same limits.

Each case starts tests/integration/crafted_server.py with the list or a file
answered in a hostile mode, then runs once:
- ours: virelan_bench_fetch_list (list cases) or virelan_bench_download with
  the listed size (file cases), the code the launcher's update run uses;
- peer: curl with --max-filesize at our cap (the listed size for a file, the
  compressed-list cap for the list) and --speed-limit/--speed-time at our
  progress deadline (1024 bytes in 60 s, about 17 bytes a second); for the
  list, piped into gzip -dc as the list is read.
curl writes into /dev/null: it does not stop a body of unknown length at
--max-filesize, and would fill the disk. Both sides give up (non-zero exit,
or curl's --hold-bounded end of the server's stream); the figure is the wall
time to that and
the peak RSS (/usr/bin/time -v) of the measured process (for the list's peer,
of curl; gzip's is given beside it).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CRAFTED = os.path.join(HERE, "..", "tests", "integration", "crafted_server.py")
LIST_PATH = "/downloads/torvane_v3/manifest_linux32_executables.txt.gz"
FILE_PATH = "/downloads/torvane_v3/client_v2"
LISTED_SIZE = 100
COMPRESSED_LIST_CAP = 256 << 20  # http_fetch_remote_manifest_data::maximum_compressed_bytes
DEADLINE_BYTES, DEADLINE_S = 1024, 60  # vorn_transfer_deadline
# The hostile server stops streaming after this long: a client that never gives
# up is cut off here.
SERVER_HOLD_S = 75


def gzip_of_repeated(piece, total):
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = piece * ((1 << 20) // len(piece))
    out = [c.compress(block) for _ in range(total // len(block))]
    out.append(c.flush())
    return b"".join(out)


def timed(command, shell=False):
    """Wall seconds, peak RSS (KiB) and exit status of one run."""
    out = tempfile.NamedTemporaryFile(delete=False)
    out.close()
    full = ["/usr/bin/time", "-v", "-o", out.name] + (["sh", "-c", command] if shell else command)
    start = time.monotonic()
    result = subprocess.run(full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - start
    text = open(out.name).read()
    os.unlink(out.name)
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    return wall, rss, result.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="directory of the built programs")
    parser.add_argument("--json", help="also write the rows to this file for bench/report.py")
    parser.add_argument("--skip-stalls", action="store_true",
                        help="leave out the cases that take the whole minute of the deadline")
    args = parser.parse_args()
    for tool in ("curl", "gzip", "python3"):
        if shutil.which(tool) is None:
            sys.exit(f"hostile_bench: {tool} is missing (scripts/deps installs it)")

    cases = [
        # name, list mode, file mode, list body
        ("silent server (list)", "silent", "ok", None),
        ("slow drip (file)", "ok", "drip", None),
        ("endless header lines (list)", "endless-headers", "ok", None),
        ("Content-Length 2e9 for a 100-byte file", "ok", "huge-length", None),
        ("no length, endless, for a 100-byte file", "ok", "endless-unframed", None),
        ("endless chunked body for a 100-byte file", "ok", "endless-chunked", None),
        ("gzip bomb, 600 MiB of one line", "ok", "ok", gzip_of_repeated(b"a", 600 << 20)),
        ("gzip bomb, 600 MiB of short entries", "ok", "ok",
         gzip_of_repeated(b"0123456789 1 f\n", 600 << 20)),
    ]
    if args.skip_stalls:
        cases = [c for c in cases if c[1] not in ("silent",) and c[2] != "drip"]
    work = tempfile.mkdtemp(prefix="virelan-hostilebench-")
    rows = []
    print(f"{'hostile case':<44} {'ours':>8} {'curl':>8} {'ours RSS':>9} {'curl RSS':>9}")
    try:
        for name, list_mode, file_mode, list_body in cases:
            list_file = os.path.join(work, "list.gz")
            with open(list_file, "wb") as f:
                f.write(list_body if list_body is not None else b"")
            body_file = os.path.join(work, "client_v2")
            with open(body_file, "wb") as f:
                f.write(b"n" * LISTED_SIZE)
            server = subprocess.Popen(
                ["python3", CRAFTED, "--mode", "404", "--hold", str(SERVER_HOLD_S), "--delay", "2",
                 "--route", f"{LIST_PATH}={list_mode}:{list_file}",
                 "--route", f"{FILE_PATH}={file_mode}:{body_file}"],
                stdout=subprocess.PIPE, text=True)
            try:
                port = int(server.stdout.readline())
                url = f"http://127.0.0.1:{port}"
                speed = ["--speed-limit", str(DEADLINE_BYTES // DEADLINE_S + 1),
                         "--speed-time", str(DEADLINE_S)]
                if file_mode != "ok":
                    target = os.path.join(work, "out.bin")
                    ours = timed([os.path.join(args.bin, "virelan_bench_download"), "127.0.0.1",
                                  str(port), FILE_PATH, target, str(LISTED_SIZE)])
                    # Into /dev/null: curl does not stop a body without a
                    # known length at --max-filesize, and would fill the disk.
                    peer = timed(["curl", "-s", "-o", "/dev/null", "--max-filesize",
                                  str(LISTED_SIZE)] + speed + [url + FILE_PATH])
                    if os.path.exists(target):
                        os.unlink(target)
                else:
                    ours = timed([os.path.join(args.bin, "virelan_bench_fetch_list"), "127.0.0.1",
                                  str(port), LIST_PATH])
                    peer = timed(f"curl -s --max-filesize {COMPRESSED_LIST_CAP} "
                                 f"{' '.join(speed)} {url}{LIST_PATH} | gzip -dc > /dev/null",
                                 shell=True)
            finally:
                server.terminate()
                server.wait()
            if ours[2] == 0:
                sys.exit(f"hostile_bench: ours did not give up on {name}")
            print(f"{name:<44} {ours[0]:7.2f}s {peer[0]:7.2f}s {ours[1] / 1024:7.1f}MB "
                  f"{peer[1] / 1024:7.1f}MB")
            rows.append({"pair": "hostile: " + name, "ours_s": ours[0], "peer_s": peer[0],
                         "ours_rss_mb": ours[1] / 1024, "peer_rss_mb": peer[1] / 1024})
        print("(time to give up, one run each; peak RSS of our client and of curl "
              "(for the list: of curl | gzip -dc as a shell pipeline))")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(rows, f, indent=1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
