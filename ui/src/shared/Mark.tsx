import lensMask from "../assets/tamrel-lens-mask.png";
import wholeMark from "../assets/tamrel-original-mark-transparent.png";

const marks = {
  whole: { image: wholeMark, aspectRatio: "2167 / 1016" },
  lens: { image: lensMask, aspectRatio: "1 / 1" },
} as const;

/** Tamrel's mark in the theme's primary colour: the PNG serves only as a mask. */
export function Mark({ kind, height }: { kind: keyof typeof marks; height: number }) {
  const { image, aspectRatio } = marks[kind];
  return (
    <span
      aria-hidden="true"
      data-mark={kind}
      style={{ height, aspectRatio, maskImage: `url("${image}")`, WebkitMaskImage: `url("${image}")` }}
    />
  );
}
