import { countText } from "../shared/format";
import { cn, Progress } from "../shared/kit";

/** A progress bar of done out of total, which speaks its value as "3 of 10". */
export function DeterminateBar({
  label,
  done,
  total,
  className,
}: {
  label: string;
  done: number;
  total: number;
  /** The height (and width, if not full) as classes. */
  className?: string;
}) {
  if (!Number.isInteger(done) || done < 0 || done > total) {
    throw new Error(`${label}: ${done} done is not between 0 and ${total}`);
  }
  const value = total === 0 ? 0 : (done / total) * 100;
  return (
    <Progress
      aria-label={label}
      value={value}
      max={100}
      getValueLabel={() => `${countText(done)} of ${countText(total)}`}
      className={cn(className)}
    />
  );
}
