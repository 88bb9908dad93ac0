# Sourced by run-local.sh before hmi-agent starts: the front panel's nine LEDs as folders of plain
# attribute files under the root, so that what hmi-agent writes can be watched (no GPIO, no boot-loader
# environment on the temporary root: the reset button stays without effect).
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
