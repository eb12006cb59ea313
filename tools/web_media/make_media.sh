#!/usr/bin/env bash
# Makes the pages' sounds and images, all of them our own: the sounds are
# synthesised with sox (sine tones, plucks and filtered noise) and encoded with
# lame, the logo is drawn here as SVG and rendered to the 256 px program icon
# with rsvg-convert. The results are committed under web/src/media; run this
# again only to change them (packages: sox, lame, librsvg2-bin).
#
#   tools/web_media/make_media.sh [OUT]   (default: web/src/media)
set -euo pipefail
# The same noise on every run, so the files change only when this script does.
export SOX_OPTS=-R

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:-$here/../../web/src/media}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for tool in sox lame rsvg-convert python3; do
  command -v "$tool" >/dev/null || { echo "make_media: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# 48 kHz stereo, 24-bit while working.
S=(-r 48000 -c 2 -b 24)

# A plucked bell: a sine with its octave and a fifth above, ringing out.
bell() { # out.wav frequency length
  sox -n "${S[@]}" "$1" synth "$3" sine "$2" sine "$(echo "$2*2" | bc -l)" sine "$(echo "$2*3" | bc -l)" \
    remix 1,2,3 1,2,3 gain -n -8 fade q 0.004 "$3" "$(echo "$3*0.9" | bc -l)"
}

# startup: a slow pad of an open chord swelling and fading, with reverb (10.56 s).
sox -n "${S[@]}" "$tmp/pad.wav" synth 10.56 sine 220 sine 329.63 sine 440 sine 554.37 sine 659.25 \
  remix 1,2,3 3,4,5 tremolo 0.2 20 gain -n -14 fade t 2.5 10.56 4.5 reverb 60 50 100
sox -n "${S[@]}" "$tmp/shimmer.wav" synth 10.56 sine 1318.5 sine 1760 remix 1 2 tremolo 3 40 gain -n -30 \
  fade t 4 10.56 5 reverb 80
sox -m "$tmp/pad.wav" "$tmp/shimmer.wav" "$tmp/startup.wav" gain -n -3 trim 0 10.56

# ding: one bell (1.70 s).
bell "$tmp/ding0.wav" 1318.51 1.70
sox "$tmp/ding0.wav" "$tmp/ding.wav" reverb 30 gain -n -3 trim 0 1.70

# confirm: two bells a fifth apart, rising (2.06 s).
bell "$tmp/c1.wav" 783.99 1.9
bell "$tmp/c2.wav" 1174.66 1.9
sox "$tmp/c2.wav" "$tmp/c2d.wav" pad 0.16
sox -m "$tmp/c1.wav" "$tmp/c2d.wav" "$tmp/confirm.wav" reverb 30 gain -n -3 trim 0 2.06

# message: a soft falling pair (1.25 s).
bell "$tmp/m1.wav" 1046.5 1.1
bell "$tmp/m2.wav" 880 1.1
sox "$tmp/m2.wav" "$tmp/m2d.wav" pad 0.15
sox -m "$tmp/m1.wav" "$tmp/m2d.wav" "$tmp/message.wav" lowpass 5000 reverb 20 gain -n -4 trim 0 1.25

# click: a key click, a few milliseconds of filtered noise over a short knock (0.36 s).
sox -n "${S[@]}" "$tmp/k1.wav" synth 0.012 whitenoise remix 1 1 highpass 1800 fade q 0.001 0.012 0.01 gain -n -6
sox -n "${S[@]}" "$tmp/k2.wav" synth 0.05 sine 180 remix 1 1 fade q 0.001 0.05 0.045 gain -n -14
sox -m "$tmp/k1.wav" "$tmp/k2.wav" "$tmp/kc.wav"
sox "$tmp/kc.wav" "$tmp/click.wav" pad 0 0.31 reverb 10 gain -n -3 trim 0 0.36

# typing: key clicks at an uneven pace (1.37 s).
parts=()
for gap in 0.00 0.13 0.09 0.17 0.11 0.08 0.15 0.12 0.10; do
  i=${#parts[@]}
  sox "$tmp/kc.wav" "$tmp/t$i.wav" vol "0.$((6 + i % 4))"
  [ "$gap" = 0.00 ] || sox -n "${S[@]}" "$tmp/g$i.wav" trim 0 "$gap"
  [ "$gap" = 0.00 ] || parts+=("$tmp/g$i.wav")
  parts+=("$tmp/t$i.wav")
done
sox "${parts[@]}" "$tmp/typing0.wav"
sox "$tmp/typing0.wav" "$tmp/typing.wav" pad 0 1.5 reverb 10 gain -n -3 trim 0 1.37

# achievement: a quick rising arpeggio (0.86 s).
bell "$tmp/a1.wav" 1046.5 0.7
bell "$tmp/a2.wav" 1318.51 0.7
bell "$tmp/a3.wav" 1567.98 0.7
sox "$tmp/a2.wav" "$tmp/a2d.wav" pad 0.08
sox "$tmp/a3.wav" "$tmp/a3d.wav" pad 0.16
sox -m "$tmp/a1.wav" "$tmp/a2d.wav" "$tmp/a3d.wav" "$tmp/achievement.wav" reverb 25 gain -n -3 trim 0 0.86

# MPEG-1 Layer III at 48 kHz stereo, constant bit rate, then an ID3v2.4 tag
# naming the sound in front.
encode() { # name kbit/s
  lame --quiet --noreplaygain -t -m j -b "$2" --resample 48 "$tmp/$1.wav" "$tmp/$1.raw.mp3"
  python3 - "$tmp/$1.raw.mp3" "$out/$1.mp3" "$1" <<'PY'
import sys
src, dst, title = sys.argv[1:]
def synchsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
def frame(fid, text):
    body = b"\x03" + text.encode("utf-8")
    return fid.encode() + synchsafe(len(body)) + b"\x00\x00" + body
frames = frame("TIT2", title) + frame("TPE1", "Omvi")
tag = b"ID3\x04\x00\x00" + synchsafe(len(frames)) + frames
with open(src, "rb") as f, open(dst, "wb") as o:
    o.write(tag + f.read())
PY
}
encode startup 192
for s in ding confirm message click typing achievement; do encode "$s" 160; done

# The logo: the speech bubble with two lines of text on a dark rounded square.
cat >"$out/omvi-logo.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 32 32">
  <title>Omvi</title>
  <defs>
    <linearGradient id="face" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#3a3a3f"/>
      <stop offset="1" stop-color="#1d1d1f"/>
    </linearGradient>
  </defs>
  <rect x="0.5" y="0.5" width="31" height="31" rx="7.5" fill="url(#face)"/>
  <rect x="0.5" y="0.5" width="31" height="31" rx="7.5" fill="none" stroke="#ffffff" stroke-opacity="0.12"/>
  <path d="M9 11.5a3.5 3.5 0 0 1 3.5-3.5h7a3.5 3.5 0 0 1 3.5 3.5v5a3.5 3.5 0 0 1-3.5 3.5H15l-4 3.5V20a3.5 3.5 0 0 1-2-3.2z"
        fill="none" stroke="#ffffff" stroke-width="1.8" stroke-linejoin="round"/>
  <path d="M13 13.2h6M13 16.2h4" stroke="#ffffff" stroke-width="1.8" stroke-linecap="round"/>
</svg>
SVG
rsvg-convert -w 256 -h 256 -f png -o "$out/128x128@2x.png" "$out/omvi-logo.svg"
echo "make_media: wrote $(ls "$out" | wc -l) files to $out"
