# Sourced by run-local.sh before hmi-agent starts, with $root the temporary root. What hmi-agent finds
# on the appliance and the root can stand in for is made here:
# - the front panel's nine LEDs as folders of plain attribute files, so that what hmi-agent writes can
#   be watched;
# - the boot-loader environment as a plain file (an empty environment), with the configuration file
#   that names it, so that a factory reset would show as FACTORY_RESET=1 in that file;
# - the Ethernet link: end0's "ifindex" under the root names an interface of this machine (the one of
#   the default route, else the loopback), whose link hmi-agent then watches in place of end0.
# The reset button's GPIO line cannot be stood in for without the kernel's GPIO simulator; that is said
# once here, so that hmi-agent's lines about it do not read as a fault.
for led in a:green:debug b:orange:debug c:red:debug d:orange:debug e:green:debug \
           f:white:tavrin-logo g:white:eth h:white:lora i:white:com; do
  dir="$root/sys/class/leds/$led"
  mkdir -p "$dir"
  echo none >"$dir/trigger"
  echo 0 >"$dir/brightness"
  echo 255 >"$dir/max_brightness"
  for attribute in delay_on delay_off invert shot pattern repeat; do : >"$dir/$attribute"; done
done
leds=$root/sys/class/leds
echo "run-local: hmi-agent drives the LED folders under $leds; the first uplink sets h:white:lora/trigger to pattern:"
echo "    watch -n 0.5 'grep -r . $leds/h:white:lora'"
echo "  every uplink writes x to a:green:debug/shot again (the text stays the same; its time changes):"
echo "    watch -n 0.5 stat -c %y $leds/a:green:debug/shot"

# One copy of 16 KiB: the CRC-32 of the data area (in the machine's byte order), then the data area,
# which holds no variable yet.
uboot_env=$root/dev/uboot-env
mkdir -p "$root/dev" "$root/etc"
python3 - "$uboot_env" <<'EOF'
import struct, sys, zlib
data = bytes(0x4000 - 4)
with open(sys.argv[1], "wb") as image:
    image.write(struct.pack("=I", zlib.crc32(data)) + data)
EOF
echo "$uboot_env 0x0 0x4000" >"$root/etc/fw_env.config.mmc"

link=$(awk '$2 == "00000000" { print $1; exit }' /proc/net/route 2>/dev/null || true)
if [ -z "$link" ] || [ ! -r "/sys/class/net/$link/ifindex" ]; then link=lo; fi
mkdir -p "$root/sys/class/net/end0"
cat "/sys/class/net/$link/ifindex" >"$root/sys/class/net/end0/ifindex"
echo "run-local: hmi-agent shows the link of $link in place of end0; its boot-loader environment is the file $uboot_env"

if ! { command -v gpiofind >/dev/null && gpiofind PH14 >/dev/null 2>&1; }; then
  echo "run-local: this machine has no reset-button line PH14: hmi-agent's lines \"GPIO 'PH14' not found\" and \"GPIO not found\" are expected here, and the button is without effect"
fi
