#!/usr/bin/env bash
# Draws Tamrel's application icons and the interface's two marks from the SVG sources below and
# renders them with libvips. The PNGs are committed; run this again only to change the artwork.
#   icons/32x32.png, icons/128x128.png, icons/128x128@2x.png   application icons (RGBA)
#   ui/src/assets/tamrel-original-mark-transparent.png        the whole mark, 2167 x 1016, alpha
#   ui/src/assets/tamrel-lens-mask.png                        the lens mark, 128 x 128, grey + alpha
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
assets="$here/../ui/src/assets"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$assets"

# The lens: an aperture ring around a pupil, with a small tag notch (metadata) at the lower right.
lens_paths='
  <circle cx="64" cy="60" r="40" fill="none" stroke="#000" stroke-width="14"/>
  <circle cx="64" cy="60" r="15" fill="#000"/>
  <path d="M92 90 L116 114 a6 6 0 0 1 -8.5 8.5 L83.5 98.5 Z" fill="#000"/>'

cat >"$work/icon.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 128 128">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#2f6f73"/>
      <stop offset="1" stop-color="#1c4548"/>
    </linearGradient>
  </defs>
  <rect x="4" y="4" width="120" height="120" rx="26" fill="url(#bg)"/>
  <g transform="translate(14 14) scale(0.78)" style="fill:#f4efe4;stroke:#f4efe4">
    <circle cx="64" cy="60" r="40" fill="none" stroke-width="14"/>
    <circle cx="64" cy="60" r="15" stroke="none"/>
    <path d="M92 90 L116 114 a6 6 0 0 1 -8.5 8.5 L83.5 98.5 Z" stroke="none"/>
  </g>
</svg>
SVG

cat >"$work/lens.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">$lens_paths
</svg>
SVG

# The whole mark: the lens followed by three ruled lines of a caption card, 2167 x 1016.
cat >"$work/whole.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="2167" height="1016" viewBox="0 0 2167 1016">
  <g transform="translate(0 0) scale(7.9375)">$lens_paths
  </g>
  <rect x="1120" y="250" width="1047" height="120" rx="60" fill="#000"/>
  <rect x="1120" y="448" width="820" height="120" rx="60" fill="#000"/>
  <rect x="1120" y="646" width="560" height="120" rx="60" fill="#000"/>
</svg>
SVG

render() {  # svg, size, output
  vips thumbnail "$1" "$3" "$2" --height "$2" --size force
}
render "$work/icon.svg" 32 "$work/32.png"
render "$work/icon.svg" 128 "$work/128.png"
render "$work/icon.svg" 256 "$work/256.png"
for s in 32 128 256; do
  vips pngsave "$work/$s.png" "$work/$s-out.png" --strip --compression 9
done
cp "$work/32-out.png" "$here/32x32.png"
cp "$work/128-out.png" "$here/128x128.png"
cp "$work/256-out.png" "$here/128x128@2x.png"

vips copy "$work/whole.svg" "$work/whole.v"
vips pngsave "$work/whole.v" "$assets/tamrel-original-mark-transparent.png" --strip --compression 9
# Grey with alpha: the lens drawn in black, kept as one grey band and its alpha.
vips colourspace "$work/lens.svg" "$work/lens.v" b-w
vips pngsave "$work/lens.v" "$assets/tamrel-lens-mask.png" --strip --compression 9
