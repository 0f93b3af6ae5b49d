# Per-target limits of the fuzz runs, sourced by scripts/fuzz.sh (long runs)
# and scripts/fuzz_smoke.sh (the short runs of the test command).

# The largest input each target is given: enough for every record it reads,
# small enough that one input stays quick (a big key costs a slow modular
# power, a big bzip2 input can stand for gigabytes).
max_len() {
  case "$1" in
    queue_fuzz) echo 8192 ;;
    signature_fuzz | core_bundle_fuzz) echo 1024 ;;
    bzip2_fuzz) echo 2048 ;;
    *) echo 4096 ;;
  esac
}

# How many inputs the smoke run tries per target beyond its seeds: a fixed
# count, so that a run is repeatable in what it covers, sized so that each
# target takes a few seconds on one core. The targets that check RSA
# signatures, compress, or talk to a loopback server run far fewer inputs a
# second than the pure parsers.
smoke_runs() {
  case "$1" in
    core_bundle_fuzz) echo 600 ;;
    signature_fuzz) echo 700 ;;
    bzip2_fuzz | http_fuzz) echo 2000 ;;
    queue_fuzz) echo 5000 ;;
    # Each input loads, saves (with an fsync) and loads again.
    config_roundtrip_fuzz) echo 5000 ;;
    *) echo 20000 ;;
  esac
}
