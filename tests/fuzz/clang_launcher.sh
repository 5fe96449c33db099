#!/bin/sh
# Compiler launcher of the fuzz target: the project's C++ compiler is GCC,
# libFuzzer needs clang. Called as: clang_launcher.sh <clang++> <compiler> <args...>
clang="$1"
shift 2
exec "$clang" "$@"
