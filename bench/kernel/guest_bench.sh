# The benchmark's part in the guest, read by the rig's /init after its (empty) case list: the program and
# sg_write_buffer write the same image to the simulated drive, in turn, one fresh drive per run.
#
# /kx/bench.runs lists the runs in order, one a line: WHO CHUNK ROUND. WHO "sg" is sg_write_buffer, any other name
# a build of the program in /kx/WHO/ (kalibrex-CHUNK beside its libaspi-sg.so); CHUNK is in bytes. Each run leaves in
# /out/bench/WHO-CHUNK-ROUND: time.txt (wall, user, system microseconds, exit status), times.txt (the drive's view
# of every command), flash.sha256, stdout, stderr. sg_write_buffer comes from the sg3-utils package unpacked into
# the initramfs and sends /kx/image.bin, the image the programs carry.
mkdir -p /out/bench /run/kx-bench /tmp/c
chmod 700 /run/kx-bench
DEV=$(optical | head -n 1)
say "benchmark on $DEV: $(wc -l < /kx/bench.runs) runs"

bench_run() {  # WHO CHUNK ROUND
  O=/out/bench/$1-$2-$3
  mkdir -p $O
  rm -f /tmp/flash.bin
  stop_handler
  start_handler /kx/bench-scenario.json 1 "" $O/times.txt
  if [ "$1" = sg ]; then
    ( cd $O && /kx/bin/kalibrex-guest-sg time $O/time.txt /usr/bin/sg_write_buffer --bpw=$2 --mode=dmc_offs \
        --in=/kx/image.bin $DEV > $O/stdout 2> $O/stderr )
  else
    ( cd $O && env KALIBREX_UI=headless KALIBREX_DRIVE_C=/tmp/c XDG_RUNTIME_DIR=/run/kx-bench \
        /kx/bin/kalibrex-guest-sg time $O/time.txt /kx/$1/kalibrex-$2 > $O/stdout 2> $O/stderr )
  fi
  stop_handler
  if [ -e /tmp/flash.bin ]; then sha256sum /tmp/flash.bin | cut -d' ' -f1 > $O/flash.sha256; fi
}

while read -r who chunk round; do
  bench_run $who $chunk $round < /dev/null
  say "run $who $chunk $round done at $(up) s"
done < /kx/bench.runs
