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
echo "run-local: hmi-agent drives the LED folders under $root/sys/class/leds (watch -n 0.5 'grep -r . $root/sys/class/leds/h:white:lora')"
