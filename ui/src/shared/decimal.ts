// Numbers that are not counts (an altitude, a coordinate, an aperture) are written as the shortest
// decimal text that reads back as the same number: no exponent and no trailing ".0".

export function decimalText(value: number): string {
  if (!Number.isFinite(value)) throw new Error(`${value} has no decimal text`);
  const shortest = String(value);
  const match = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(shortest);
  if (match === null) return shortest;
  const [, sign, lead, rest = "", exponentText] = match;
  const digits = lead + rest;
  const exponent = Number(exponentText);
  // The point stands after the first digit; move it by the exponent.
  const point = 1 + exponent;
  if (point <= 0) return `${sign}0.${"0".repeat(-point)}${digits}`;
  if (point >= digits.length) return sign + digits + "0".repeat(point - digits.length);
  return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
}
