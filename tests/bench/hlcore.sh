#!/usr/bin/env bash
# Dictionary and macro throughput of the pages' text library; reports figures, never fails.
cd "$(dirname "$0")/../.." && node tests/bench/hlcore-bench.mjs
