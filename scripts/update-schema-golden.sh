#!/usr/bin/env bash
# Rewrites tests/protocol/golden/schema_listing.txt from the schemas as built
# into ./build, after an intended schema change. Review `git diff` of the
# listing before committing it: every line that changed is a wire change.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target protocol_tests
ZEB_UPDATE_GOLDEN=1 ./build/tests/protocol_tests \
  --gtest_filter=SchemaGolden.ListingOfAllSchemaFilesMatchesTheCheckedInListing
git --no-pager diff --stat -- tests/protocol/golden/schema_listing.txt
