// Where a popover opens so that it is seen whole: the popover itself flips between below and above
// its trigger, but it cannot move across its trigger; when neither side has the room, it opens
// beside the trigger, where it can move up and down to fit the window.

export type PopoverSide = "bottom" | "left";

/**
 * The side on which a popover `height` pixels tall opens from a trigger that spans `top` to `bottom`
 * in a window `windowHeight` tall, keeping `gap` pixels from the trigger and `margin` from the
 * window's edges: "bottom" when it fits below or above (the popover flips to above by itself), else
 * "left".
 */
export function popoverSide(
  trigger: { top: number; bottom: number },
  windowHeight: number,
  height: number,
  gap: number,
  margin: number,
): PopoverSide {
  const below = windowHeight - margin - (trigger.bottom + gap);
  const above = trigger.top - gap - margin;
  return below >= height || above >= height ? "bottom" : "left";
}
