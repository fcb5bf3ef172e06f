# Sourced by the bench scripts, from the repository root.
#
# bench_build TARGET...: the Release build of `make release`, with the
# benchmarks' helpers switched on (VORNADM_BENCH) and the named targets
# built in it, with JOBS parallel jobs as in the Makefile (default: every
# core). The helpers land in $bench_bin; the tool and vorn-local stay in
# $release_dir.
release_dir=build/release
bench_bin=$release_dir/bench

bench_build() {
  make -s release >/dev/null
  cmake -S . -B "$release_dir" -DVORNADM_BENCH=ON >/dev/null
  cmake --build "$release_dir" -j "${JOBS:-$(nproc)}" --target "$@" >/dev/null
}
