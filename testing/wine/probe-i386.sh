#!/usr/bin/env bash
# probe-i386.sh <work-dir>
# Can this machine's kernel start a 32-bit x86 program? Builds the smallest static i386 ELF program
# (exit(0) through int $0x80) with the native binutils and runs it.
#   exit 0: it ran.
#   exit 1: the kernel refused it ("Exec format error"): 32-bit programs, 32-bit Wine among them,
#           cannot run here. The one line printed says so.
#   exit 2: anything else (the probe could not be built, or ran and failed): an error, not an answer.
set -uo pipefail
dir=${1:?usage: probe-i386.sh <work-dir>}
mkdir -p "$dir"
src=$dir/probe-i386.s
obj=$dir/probe-i386.o
exe=$dir/probe-i386
printf '.globl _start\n_start:\n\tmovl $1, %%eax\n\txorl %%ebx, %%ebx\n\tint $0x80\n' > "$src"
if ! as --32 -o "$obj" "$src" 2>"$dir/probe-i386.log" || ! ld -m elf_i386 -o "$exe" "$obj" 2>>"$dir/probe-i386.log"; then
  echo "probe-i386: could not build the 32-bit probe program with 'as --32' and 'ld -m elf_i386':"
  cat "$dir/probe-i386.log"
  exit 2
fi
output=$("$exe" 2>&1)
status=$?
if [ $status -eq 0 ]; then
  exit 0
fi
if [ $status -eq 126 ] && grep -qi 'exec format error' <<<"$output"; then
  echo "this kernel does not run 32-bit programs (a static i386 ELF program failed with 'Exec format error' in testing/wine/probe-i386.sh)"
  exit 1
fi
echo "probe-i386: the 32-bit probe program failed with status $status: $output"
exit 2
