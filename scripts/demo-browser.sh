# The demo's browser part, sourced by scripts/demo once its world runs (it uses root, build,
# work, machine, say and in_machine from there): starts the browser-proxy daemon in the machine,
# signs in by device code through headless Chromium's web extension and the native host, loads
# an "address seen" page through the exit, fetches it with curl outside the browser group, and
# shows the protection's state. browser_demo_cleanup undoes it.

browser_uid=4244
product_gid=4245
browser_gid=4246
browser_dir="$work/browser"
browser_home="$work/home-$browser_uid"
browser_socket="$browser_dir/run/browser-proxy.sock"
native_host=com.bransk.quorvel.direct.extension_host
# Debian's Chromium program (/usr/bin/chromium is a script that runs it), the designated browser.
chromium=/usr/lib/chromium/chromium
daemon_pid=""
driver_pid=""
to_driver=""
from_driver=""

browser_ctl() {
  in_machine "$build/browser-proxy/daemon/qv-browser-proxy-ctl" --socket "$browser_socket" \
    --proxy-program "$build/browser-proxy/daemon/browser-proxy" --timeout 30000 "$@"
}

# One command to the driver of headless Chromium; prints its one-line answer.
ask_browser() {
  printf '%s\n' "$1" >&"$to_driver"
  local answer
  IFS= read -r -t 120 answer <&"$from_driver" || {
    echo "demo: the browser did not answer; its log: $work/browser-driver.log" >&2
    return 1
  }
  printf '%s\n' "$answer"
}

# One command of the web extension, through its native host: prints the host's reply.
ask_extension() {
  ask_browser "$(jq -cn --argjson m "$1" '{op: "native", message: $m}')" | jq -c '.answer // .'
}

browser_demo() {
  say "The browser protection: the browser-proxy daemon in the machine"
  mkdir -p "$browser_dir/run" "$browser_dir/bin" "$browser_home/profile/NativeMessagingHosts"
  ip netns exec "$machine" "$build/browser-proxy/daemon/browser-proxy" \
    --socket "$browser_socket" --group-folder "$browser_dir/group" \
    --identity-folder "$browser_dir/identity" --allowed-group "$product_gid" \
    --product-executable "$build/browser-proxy/daemon/qv-browser-proxy-ctl" \
    --browser-group "$browser_gid" --browser "$chromium=com.apple.safari" \
    >"$browser_dir/daemon.log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 1 100); do
    [[ -S "$browser_socket" ]] && break
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$browser_dir/daemon.log" >&2; return 1; }
    sleep 0.1
  done
  printf '%s\n' '{"description": "Quorvel Safari Protection", "enabled": true,
    "on_demand": {"enabled": true, "rules": [{"action": "connect"}]}}' >"$browser_dir/proxy.json"
  browser_ctl save "$browser_dir/proxy.json" >/dev/null
  echo "the daemon's log: $browser_dir/daemon.log"

  say "Headless Chromium as user $browser_uid through qv-browser, with the test web extension"
  # The launcher, setgid to the browser group as an installation makes it, with its
  # configuration beside it.
  install -o root -g "$browser_gid" -m 2755 "$build/browser-proxy/daemon/qv-browser" \
    "$browser_dir/bin/qv-browser"
  printf 'group=%s\nbrowser=%s\n' "$browser_gid" "$chromium" >"$browser_dir/bin/qv-browser.conf"
  chmod 644 "$browser_dir/bin/qv-browser.conf"
  # The browser's profile: the service's CA in its NSS database, and the native host's manifest,
  # whose wrapper passes the demo's group folder to qv-browser-extension-host.
  local ca="/etc/netns/$machine/ssl/certs/ca-certificates.crt"
  mkdir -p "$browser_home/.pki/nssdb"
  certutil -N -d "sql:$browser_home/.pki/nssdb" --empty-password
  certutil -A -d "sql:$browser_home/.pki/nssdb" -n "demo service CA" -t C,, -i "$ca"
  local extension="$root/testing/browser/extension"
  local id
  id=$(jq -r .key "$extension/manifest.json" | base64 -d | sha256sum | head -c 32 | tr 0-9a-f a-p)
  local hosts="$browser_home/profile/NativeMessagingHosts"
  printf '#!/bin/sh\nexec %q --group-dir %q "$@"\n' \
    "$build/browser-proxy/extension-host/qv-browser-extension-host" "$browser_dir/group" \
    >"$hosts/$native_host"
  chmod 755 "$hosts/$native_host"
  jq -n --arg name "$native_host" --arg path "$hosts/$native_host" \
    --arg origin "chrome-extension://$id/" \
    '{name: $name, description: "Quorvel", path: $path, type: "stdio", allowed_origins: [$origin]}' \
    >"$hosts/$native_host.json"
  chown -R "$browser_uid:$browser_uid" "$browser_home"
  chmod 700 "$browser_home"
  # The driver's pipes, open in this shell (a coprocess's would be closed in subshells).
  mkfifo "$browser_dir/to-driver" "$browser_dir/from-driver"
  ip netns exec "$machine" setpriv --reuid="$browser_uid" --regid="$browser_uid" \
    --groups="$product_gid" -- env -i HOME="$browser_home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    node "$root/testing/browser/driver.mjs" \
    --modules "$root/desktop-app/frontend/node_modules/playwright-core" \
    --profile "$browser_home/profile" --extension "$extension" \
    --chromium "$browser_dir/bin/qv-browser" \
    <"$browser_dir/to-driver" >"$browser_dir/from-driver" 2>"$work/browser-driver.log" &
  driver_pid=$!
  exec {to_driver}>"$browser_dir/to-driver" {from_driver}<"$browser_dir/from-driver"
  local ready
  IFS= read -r -t 120 ready <&"$from_driver" || {
    cat "$work/browser-driver.log" >&2
    return 1
  }
  echo "Chromium runs with the extension $(jq -r .extension <<<"$ready")"

  say "Signing in by device code, from the extension"
  local state=""
  for _ in $(seq 1 100); do
    state=$(ask_extension '{"v":1,"type":"STATE"}')
    [[ $(jq -r '.value.appRequired // empty' <<<"$state") == signin ]] && break
    sleep 0.2
  done
  echo "STATE: $(jq -c '.value | {status, appRequired}' <<<"$state")"
  local paired code link
  paired=$(ask_extension '{"v":1,"type":"PAIR_START"}')
  code=$(jq -r '.value.userCode' <<<"$paired")
  link=$(jq -r '.value.verificationUriComplete' <<<"$paired")
  echo "code: $code"
  echo "link: $link"
  echo "approving at the local service, in Chromium:"
  ask_browser "$(jq -cn --arg url "$link" '{op: "open", url: $url}')" | jq -r '.text'
  ask_browser '{"op":"click","target":"#approve"}' | jq -r '.text'
  for _ in $(seq 1 150); do
    state=$(ask_extension '{"v":1,"type":"STATE"}')
    jq -e '.value.account and (.value.appRequired | not)' <<<"$state" >/dev/null && break
    sleep 0.2
  done
  echo "signed in as $(jq -r '.value.account.email // "nobody"' <<<"$state")"

  say "Connecting the protection from the extension"
  ask_extension '{"v":1,"type":"CONNECT"}' | jq -c '.value | {status, ip, selected}'

  say "The address an origin sees"
  local seen
  seen=$(ask_browser '{"op":"open","url":"https://check.origin.test/"}' | jq -r '.text')
  echo "Chromium (browser group, through the exit): $seen"
  echo "curl (outside the browser group, directly):  $(in_machine curl -s https://check.origin.test/)"

  say "The protection's state, through the native host"
  ask_extension '{"v":1,"type":"STATE"}' |
    jq '.value | {status, ip, selected, desired, account: .account.email}'
  echo "The browser's driver log: $work/browser-driver.log; the daemon's: $browser_dir/daemon.log"
}

browser_demo_cleanup() {
  if [[ -n "$driver_pid" ]]; then
    # The driver closes Chromium when its input ends.
    [[ -n "$to_driver" ]] && exec {to_driver}>&-
    wait "$driver_pid" 2>/dev/null
  fi
  if [[ -n "$daemon_pid" ]]; then
    kill -TERM "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
  fi
}
