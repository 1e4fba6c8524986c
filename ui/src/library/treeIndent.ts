// How far a row of the folder tree is indented. The first levels step by 14 px, so that the shape of
// a shallow tree shows; deeper levels step by 4 px and stop at level 10, so that a row of a deep
// chain keeps the side panel's room for its name instead of pushing it out of view.

const base = 8;
const step = 14;
const fullSteps = 4;
const smallStep = 4;
const smallSteps = 6;

export function folderIndent(depth: number): number {
  const full = Math.min(depth, fullSteps);
  const small = Math.min(Math.max(depth - fullSteps, 0), smallSteps);
  return base + step * full + smallStep * small;
}
