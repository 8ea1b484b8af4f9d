#!/usr/bin/env bash
# scripts/can-run-i386 decides whether the 32-bit stage of scripts/test runs
# its tests or only builds them. Each case hands it a stand-in compiler that
# makes the kind of program a host would end up with, and checks the answer.
set -uo pipefail
probe=$(cd "$(dirname "$0")/../.." && pwd)/scripts/can-run-i386
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_cc NAME BODY: a compiler whose output program (the file after -o) is
# written by BODY, with $out naming that file.
make_cc() {
  cat >"$work/$1" <<SH
#!/usr/bin/env bash
while [ \$# -gt 0 ]; do [ "\$1" = -o ] && out=\$2; shift; done
$2
SH
  chmod +x "$work/$1"
}
# A program that runs and answers as a 32-bit build does.
make_cc runs 'printf "#!/bin/sh\necho i386 4\n" >"$out"; chmod +x "$out"'
# A 32-bit ELF header the kernel refuses: what a kernel without IA32 support
# says to every 32-bit program ("Exec format error").
make_cc refused 'printf "\177ELF\001\001\001\000\000\000\000\000\000\000\000\000" >"$out"; chmod +x "$out"'
# A compiler that ignored -m32 and built a 64-bit program.
make_cc wrong_width 'printf "#!/bin/sh\necho i386 8\n" >"$out"; chmod +x "$out"'
# A program that crashes at start (a missing 32-bit loader or libc).
make_cc crashes 'printf "#!/bin/sh\nexit 127\n" >"$out"; chmod +x "$out"'
# No multilib: the compiler fails.
make_cc no_multilib 'echo "cannot find crti.o" >&2; exit 1'

failed=0
check() {
  local cc=$1 want=$2
  VIRELAN_I386_CC="$work/$cc" "$probe" >/dev/null 2>"$work/err"
  local got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: compiler '$cc': exit $got, expected $want"
    cat "$work/err"
    failed=$((failed + 1))
  fi
}
check runs 0
check refused 1
check wrong_width 1
check crashes 1
check no_multilib 2
# A build failure names its cause.
message=$(VIRELAN_I386_CC="$work/no_multilib" "$probe" 2>&1)
case $message in
  *"cannot find crti.o"*) ;;
  *) echo "FAIL: the compiler's message is not shown"; failed=$((failed + 1)) ;;
esac

# The real compiler of this host: built it must be; whether it runs is the
# host's own answer, 0 or 1.
if command -v gcc >/dev/null; then
  "$probe" 2>"$work/err"
  got=$?
  if [ "$got" -ne 0 ] && [ "$got" -ne 1 ]; then
    echo "FAIL: gcc -m32 cannot build on this host (exit $got)"
    cat "$work/err"
    failed=$((failed + 1))
  fi
fi

[ "$failed" -eq 0 ] && echo "can-run-i386: every case passed"
exit $((failed > 0))
