#!/bin/busybox sh
# The guest's /init: loads the SCSI modules, makes the drives of this machine (QEMU's own come from the QEMU
# command line; a simulated drive is served through the kernel's SCSI target), runs each case of /kx/cases,
# writes what each left behind as a tar archive to the output disk (/dev/vda) and powers off.
#
# /kx/machine sets DRIVES (CD/DVD drives the kernel must show), TCMU (1: serve a simulated drive) and
# SETTLE_MODULE, SETTLE_DEVICES (after loading that module, wait until the kernel has that many SCSI devices).
# A line of /kx/cases: NAME PROGRAM MODE SCENARIO TARGET [ARGS...], where MODE is plain, hold (another
# program holds the drive exclusively), inquiry (first record what the kernel hands back past a short INQUIRY),
# resid (the program runs with a shim that reports a residual on its fifth download chunk), second:OTHER (while
# PROGRAM downloads, the program OTHER starts as a second copy under another lock directory) or poke (a second
# start under the same lock directory and a SIGUSR1 while a command is on its way, see poke_while_busy).
# Each case also leaves the kernel's count of timed-out commands before and after it (iotmo).
/bin/busybox mkdir -p /bin /proc /sys /dev
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /run /tmp /out /root
export PATH=/bin HOME=/root
. /kx/machine
up() { cut -d' ' -f1 /proc/uptime; }
say() { echo "kx-guest: $*"; }
# Nothing here loads modules on demand; do not let the kernel wait for a helper that is not there.
echo /bin/false > /proc/sys/kernel/modprobe

scsi_devices() { ls /sys/bus/scsi/devices 2>/dev/null | grep -c '^[0-9]*:[0-9]*:[0-9]*:[0-9]*$'; }
for m in $(cat /modules.order); do
  insmod /lib/modules/$m || say "insmod $m failed"
  # A host adapter that finds its drives in the background is waited for, so that the generic devices are
  # numbered the same way at every boot.
  if [ "$m" = "$SETTLE_MODULE" ]; then
    for i in $(seq 100); do [ "$(scsi_devices)" -ge "$SETTLE_DEVICES" ] && break; sleep 0.1; done
  fi
done
say "modules loaded at $(up) s"

HANDLER=
UIO=
stop_handler() {
  [ -n "$HANDLER" ] || return 0
  kill -TERM $HANDLER 2>/dev/null
  for i in $(seq 100); do kill -0 $HANDLER 2>/dev/null || break; sleep 0.05; done
  wait $HANDLER 2>/dev/null
  HANDLER=
}
# start_handler SCENARIO TARGET TRANSCRIPT [TIMES]: serves the drive and waits until it is ready.
start_handler() {
  rm -f /run/handler.ready
  set -- --uio /dev/$UIO --ready /run/handler.ready ${1:+--scenario $1} ${2:+--target $2} ${3:+--transcript $3} \
    ${4:+--times $4}
  /kx/bin/kalibrex-drive-tcmu "$@" &
  HANDLER=$!
  for i in $(seq 200); do [ -e /run/handler.ready ] && return 0; sleep 0.05; done
  say "the drive handler did not start"
}

if [ "$TCMU" = 1 ]; then
  mount -t configfs configfs /sys/kernel/config
  C=/sys/kernel/config/target
  D=$C/core/user_1/kx
  mkdir -p $D
  echo -n "dev_config=kalibrex/kx,dev_size=1048576" > $D/control
  # No time limit of the target's own: the drive model decides how long a command takes (a flash of a minute or
  # two included), and the program's time-out, carried by each SG_IO request, is the only one the kernel keeps.
  echo 0 > $D/attrib/cmd_time_out
  echo 1 > $D/enable
  for u in /sys/class/uio/uio*; do case "$(cat $u/name)" in tcm-user/*) UIO=$(basename $u);; esac; done
  # The handler must answer before the LUN appears: linking it scans the LUN at once. The kernel scans it with
  # the built-in demo's CD/DVD drive; each case then gets its own.
  start_handler "" 1
  T=$C/loopback/naa.5001405000000001/tpgt_1
  mkdir -p $T
  echo naa.5001405000000002 > $T/nexus
  mkdir $T/lun/lun_0
  ln -s $D $T/lun/lun_0/kx
fi

# poke_while_busy NAME OUT PROGRAM: once the drive has received the command named in /kx/pokes/NAME, the next
# one is slow; while the program waits for it, a second copy is started (it asks the first to come forward) and
# then the first is sent a plain SIGUSR1. The second copy leaves what it did in OUT/second.
poke_while_busy() {
  for i in $(seq 600); do grep -q "$(cat /kx/pokes/$1)" $2/drive.jsonl 2>/dev/null && break; sleep 0.1; done
  sleep 0.5
  mkdir -p $2/second/c
  ( cd $2/second && env KALIBREX_UI=headless KALIBREX_UI_LOG=$2/second/ui.jsonl KALIBREX_DRIVE_C=$2/second/c \
      XDG_RUNTIME_DIR=/run/kx-$1 KALIBREX_SG_TRANSCRIPT=$2/second/sg.jsonl \
      timeout -s KILL 30 /kx/bin/$3 > $2/second/stdout 2> $2/second/stderr; echo $? > $2/second/rc )
  sleep 0.5
  kill -USR1 $(pidof $3)
  # How many commands the drive had answered by then: the slow one must still be on its way.
  grep -c '"exec"' $2/drive.jsonl > $2/poked-at
  say "poked $1 at $(up) s"
}

# The kernel's count of commands that timed out on their way, over every SCSI device: the trace of its error
# handling.
timed_out_commands() {
  n=0
  for f in /sys/bus/scsi/devices/*/iotmo_cnt; do [ -e "$f" ] && n=$((n + $(cat $f))); done
  echo $n
}

# run_second_copy FIRST_PROGRAM SECOND_PROGRAM ARGS: the first copy runs as usual; once it is downloading, the
# second starts with a lock directory and c:\ of its own (another account, or one under sudo) and leaves its
# results in $O/second. $O/second/overlap says whether the first was still running when the second ended.
run_second_copy() {
  mkdir -p $O/second/c /run/kx-$NAME-second
  chmod 700 /run/kx-$NAME-second
  ( cd $O && exec env KALIBREX_UI=headless KALIBREX_UI_LOG=$O/ui.jsonl KALIBREX_DRIVE_C=$O/c \
      XDG_RUNTIME_DIR=/run/kx-$NAME KALIBREX_SG_TRANSCRIPT=$O/sg.jsonl \
      timeout -s KILL 150 /kx/bin/$1 $3 > $O/stdout 2> $O/stderr ) &
  FIRST=$!
  for i in $(seq 600); do [ "$(grep -c f30f82 $O/sg.jsonl 2>/dev/null)" -ge 10 ] && break; sleep 0.05; done
  ( cd $O/second && env KALIBREX_UI=headless KALIBREX_UI_LOG=$O/second/ui.jsonl KALIBREX_DRIVE_C=$O/second/c \
      XDG_RUNTIME_DIR=/run/kx-$NAME-second KALIBREX_SG_TRANSCRIPT=$O/second/sg.jsonl \
      timeout -s KILL 150 /kx/bin/$2 $3 > $O/second/stdout 2> $O/second/stderr; echo $? > $O/second/rc )
  if kill -0 $FIRST 2>/dev/null; then echo yes > $O/second/overlap; else echo no > $O/second/overlap; fi
  wait $FIRST
  echo $? > $O/rc
}

optical() { for d in /sys/class/scsi_generic/sg*; do [ "$(cat $d/device/type 2>/dev/null)" = 5 ] && echo /dev/${d##*/}; done; }
for i in $(seq 100); do [ "$(optical | wc -l)" -ge "$DRIVES" ] && break; sleep 0.1; done
for d in /sys/class/scsi_generic/sg*; do
  say "${d##*/} type $(cat $d/device/type) '$(cat $d/device/vendor)' '$(cat $d/device/model)' '$(cat $d/device/rev)'"
done
say "drives ready at $(up) s"

while read -r NAME PROGRAM MODE SCENARIO TARGET ARGS; do
  [ -n "$NAME" ] || continue
  O=/out/$NAME
  mkdir -p $O/c /run/kx-$NAME
  chmod 700 /run/kx-$NAME
  say "case $NAME begins at $(up) s"
  [ "$SCENARIO" = - ] && SCENARIO=
  if [ "$MODE" = inquiry ]; then
    [ -n "$SCENARIO" ] && { stop_handler; start_handler $SCENARIO $TARGET; }
    for dev in $(optical); do echo "$dev $(/kx/bin/kalibrex-guest-sg inquiry $dev)" >> $O/raw-inquiry.txt; done
  fi
  if [ -n "$SCENARIO" ]; then
    stop_handler
    start_handler $SCENARIO $TARGET $O/drive.jsonl
  fi
  HOLDER=
  if [ "$MODE" = hold ]; then
    for dev in $(optical); do /kx/bin/kalibrex-guest-sg hold $dev /run/held & HOLDER="$HOLDER $!"; done
    for i in $(seq 100); do [ -e /run/held ] && break; sleep 0.05; done
  fi
  PRELOAD=
  [ "$MODE" = resid ] && PRELOAD="LD_PRELOAD=/kx/bin/libkx-sg-resid-shim.so KX_RESID_CHUNK=5"
  IOTMO_BEFORE=$(timed_out_commands)
  if [ "${MODE%%:*}" = second ]; then
    run_second_copy $PROGRAM ${MODE#second:} "$ARGS"
  elif [ "$MODE" = poke ]; then
    ( cd $O && env KALIBREX_UI=headless KALIBREX_UI_LOG=$O/ui.jsonl KALIBREX_DRIVE_C=$O/c \
        XDG_RUNTIME_DIR=/run/kx-$NAME KALIBREX_SG_TRANSCRIPT=$O/sg.jsonl \
        timeout -s KILL 150 /kx/bin/$PROGRAM $ARGS > $O/stdout 2> $O/stderr; echo $? > $O/rc ) &
    RUNNER=$!
    poke_while_busy $NAME $O $PROGRAM
    wait $RUNNER
  else
  ( cd $O && env $PRELOAD KALIBREX_UI=headless KALIBREX_UI_LOG=$O/ui.jsonl KALIBREX_DRIVE_C=$O/c \
      XDG_RUNTIME_DIR=/run/kx-$NAME KALIBREX_SG_TRANSCRIPT=$O/sg.jsonl KALIBREX_REHEARSAL_TRANSCRIPT=$O/rehearsal.jsonl \
      timeout -s KILL 150 /kx/bin/$PROGRAM $ARGS > $O/stdout 2> $O/stderr; echo $? > $O/rc )
  fi
  echo "$IOTMO_BEFORE $(timed_out_commands)" > $O/iotmo
  [ -n "$HOLDER" ] && kill $HOLDER 2>/dev/null && rm -f /run/held
  [ -n "$SCENARIO" ] && stop_handler
  say "case $NAME ends at $(up) s with $(cat $O/rc)"
done < /kx/cases

# A benchmark brings its own runs instead of cases; it uses the functions above.
[ -f /kx/bench.sh ] && . /kx/bench.sh

stop_handler
dmesg > /out/dmesg.txt
tar -C /out -cf /dev/vda . && sync
say "results written at $(up) s"
poweroff -f
