// Styled building blocks without logic of their own. Each marks its element with data-slot and
// takes extra classes from its caller; where both set the same property, the caller's class wins.

import * as AlertDialogPrimitive from "@radix-ui/react-alert-dialog";
import * as DialogPrimitive from "@radix-ui/react-dialog";
import * as PopoverPrimitive from "@radix-ui/react-popover";
import * as ProgressPrimitive from "@radix-ui/react-progress";
import * as TabsPrimitive from "@radix-ui/react-tabs";
import * as TooltipPrimitive from "@radix-ui/react-tooltip";
import { ChevronDownIcon, ChevronLeftIcon, ChevronRightIcon, XIcon } from "lucide-react";
import { useCallback, type ComponentProps, type ReactNode } from "react";
import { DayPicker } from "react-day-picker";
import { twMerge } from "tailwind-merge";

import { focusRegion, noteOpener, returnFocus } from "./focus";

export function cn(...classes: (string | false | null | undefined)[]): string {
  return twMerge(classes.filter(Boolean).join(" "));
}

const focusRing =
  "outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 " +
  "aria-invalid:border-destructive aria-invalid:ring-destructive/20 dark:aria-invalid:ring-destructive/40";

// ---------------------------------------------------------------------------------------------
// Button

export type ButtonVariant = "default" | "destructive" | "outline" | "secondary" | "ghost" | "link";
export type ButtonSize = "default" | "xs" | "sm" | "lg" | "icon" | "icon-xs" | "icon-sm" | "icon-lg";

const buttonVariants: Record<ButtonVariant, string> = {
  default: "bg-primary text-primary-foreground hover:bg-primary/90",
  destructive:
    "bg-destructive text-white hover:bg-destructive/90 dark:bg-destructive/60 focus-visible:ring-destructive/20 dark:focus-visible:ring-destructive/40",
  outline:
    "border border-border bg-background shadow-xs hover:bg-accent hover:text-accent-foreground dark:border-input dark:bg-input/30 dark:hover:bg-input/50",
  secondary: "bg-secondary text-secondary-foreground hover:bg-secondary/80",
  ghost: "hover:bg-accent hover:text-accent-foreground dark:hover:bg-accent/50",
  link: "text-primary underline-offset-4 hover:underline",
};

const buttonSizes: Record<ButtonSize, string> = {
  default: "h-9 px-4 py-2 has-[>svg]:px-3",
  xs: "h-6 gap-1 px-2 text-xs has-[>svg]:px-1.5 [&_svg:not([class*='size-'])]:size-3",
  sm: "h-8 gap-1.5 px-3 has-[>svg]:px-2.5",
  lg: "h-10 px-6 has-[>svg]:px-4",
  icon: "size-9",
  "icon-xs": "size-6 [&_svg:not([class*='size-'])]:size-3",
  "icon-sm": "size-8",
  "icon-lg": "size-10",
};

export function Button({
  className,
  variant = "default",
  size = "default",
  type = "button",
  ...props
}: ComponentProps<"button"> & { variant?: ButtonVariant; size?: ButtonSize }) {
  return (
    <button
      type={type}
      data-slot="button"
      data-variant={variant}
      data-size={size}
      className={cn(
        "inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-md text-sm font-medium transition-all",
        "disabled:pointer-events-none disabled:opacity-50 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4",
        focusRing,
        buttonVariants[variant],
        buttonSizes[size],
        className,
      )}
      {...props}
    />
  );
}

// ---------------------------------------------------------------------------------------------
// Badge

const badgeVariants: Record<ButtonVariant, string> = {
  default: "bg-primary text-primary-foreground",
  destructive: "bg-destructive text-white dark:bg-destructive/60",
  outline: "border-border text-foreground",
  secondary: "bg-secondary text-secondary-foreground",
  ghost: "",
  link: "text-primary underline-offset-4",
};

export function Badge({ className, variant = "default", ...props }: ComponentProps<"span"> & { variant?: ButtonVariant }) {
  return (
    <span
      data-slot="badge"
      data-variant={variant}
      className={cn(
        "inline-flex w-fit shrink-0 items-center justify-center gap-1 overflow-hidden whitespace-nowrap rounded-full border border-transparent px-2 py-0.5 text-xs font-medium [&>svg]:pointer-events-none [&>svg]:size-3",
        focusRing,
        badgeVariants[variant],
        className,
      )}
      {...props}
    />
  );
}

// ---------------------------------------------------------------------------------------------
// Tabs

export function Tabs({ className, ...props }: ComponentProps<typeof TabsPrimitive.Root>) {
  return <TabsPrimitive.Root data-slot="tabs" className={cn("flex flex-col gap-2", className)} {...props} />;
}

export function TabsList({ className, onFocus, ...props }: ComponentProps<typeof TabsPrimitive.List>) {
  return (
    <TabsPrimitive.List
      data-slot="tabs-list"
      className={cn(
        "inline-flex h-9 w-fit items-center justify-center rounded-lg bg-muted p-[3px] text-muted-foreground",
        className,
      )}
      // The list is a Tab stop only to hand the focus to the active tab. Radix skips that after a
      // press on a tab that did not focus it (WebKit does not focus a button that is clicked),
      // which left the focus on the list itself, unseen.
      onFocus={(event) => {
        onFocus?.(event);
        if (event.target === event.currentTarget) {
          event.currentTarget.querySelector<HTMLElement>('[role="tab"][data-state="active"]:not(:disabled)')?.focus();
        }
      }}
      {...props}
    />
  );
}

export function TabsTrigger({ className, ...props }: ComponentProps<typeof TabsPrimitive.Trigger>) {
  return (
    <TabsPrimitive.Trigger
      data-slot="tabs-trigger"
      className={cn(
        "inline-flex h-full flex-1 items-center justify-center gap-1.5 whitespace-nowrap rounded-md border border-transparent px-2 py-1 text-sm font-medium text-foreground/60 transition-[color,box-shadow] hover:text-foreground dark:text-muted-foreground dark:hover:text-foreground",
        "data-[state=active]:bg-background data-[state=active]:text-foreground data-[state=active]:shadow-sm dark:data-[state=active]:border-input dark:data-[state=active]:bg-input/30",
        "disabled:pointer-events-none disabled:opacity-50 [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4",
        focusRing,
        className,
      )}
      {...props}
    />
  );
}

export function TabsContent({ className, ...props }: ComponentProps<typeof TabsPrimitive.Content>) {
  return <TabsPrimitive.Content data-slot="tabs-content" className={cn("flex-1 outline-none", className)} {...props} />;
}

// ---------------------------------------------------------------------------------------------
// Focus ring over a box

/**
 * The focus ring of a box that takes the focus but whose content would cover a ring of its own (a
 * scrolling box, a box filled to its edges): drawn over the box, just inside its edges, while the
 * box is focused from the keyboard. Place it after the box, which is marked "peer", inside a
 * positioned parent that the box fills.
 */
export function FocusRingOver() {
  return (
    <span
      aria-hidden="true"
      data-slot="focus-ring-over"
      className="pointer-events-none absolute inset-0 z-10 hidden ring-[3px] ring-ring/50 ring-inset peer-focus-visible:block"
    />
  );
}

// ---------------------------------------------------------------------------------------------
// Dialog and alert dialog (their titles and texts name files and folders: a long name without a
// blank wraps between characters rather than widen the dialog)

const overlayClass = "fixed inset-0 z-50 bg-black/50";
// Never taller or wider than the window less a margin: what does not fit scrolls inside the dialog,
// so that its buttons stay reachable in the smallest window.
const dialogFrame =
  "fixed left-1/2 top-1/2 z-50 grid max-h-[calc(100%-2rem)] w-full max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 gap-4 overflow-y-auto rounded-lg border bg-background p-6 shadow-lg sm:max-w-lg";

// Room kept between a popover or tooltip and the window's edges when it is flipped or shifted to fit.
export const windowMargin = 8;

/**
 * The focus rule of every dialog and popover (see ./focus): its content notes the control that
 * opened it when it appears and is a region of its own; when it closes, its own return of the
 * focus is stopped, and the page's rule alone gives the focus back to that control, or, when it is
 * gone or turned off, to the nearest sensible place around it.
 */
function useFocusReturn() {
  const ref = useCallback((element: HTMLElement | null) => {
    if (element !== null) noteOpener(element);
  }, []);
  return { ref, onCloseAutoFocus: returnFocus, ...focusRegion };
}

export const Dialog = (props: ComponentProps<typeof DialogPrimitive.Root>) => (
  <DialogPrimitive.Root data-slot="dialog" {...props} />
);

export function DialogContent({
  className,
  children,
  ...props
}: Omit<ComponentProps<typeof DialogPrimitive.Content>, "onCloseAutoFocus">) {
  const focusReturn = useFocusReturn();
  return (
    <DialogPrimitive.Portal>
      <DialogPrimitive.Overlay data-overlay="" className={overlayClass} />
      <DialogPrimitive.Content
        data-slot="dialog-content"
        data-animate="dialog"
        className={cn(dialogFrame, className)}
        {...props}
        {...focusReturn}
      >
        {children}
        <DialogPrimitive.Close
          data-slot="dialog-close"
          className={cn(
            "absolute right-4 top-4 rounded-xs opacity-70 transition-opacity hover:opacity-100 disabled:pointer-events-none [&_svg]:size-4",
            focusRing,
          )}
        >
          <XIcon />
          <span className="sr-only">Close</span>
        </DialogPrimitive.Close>
      </DialogPrimitive.Content>
    </DialogPrimitive.Portal>
  );
}

export function DialogTitle({ className, ...props }: ComponentProps<typeof DialogPrimitive.Title>) {
  return (
    <DialogPrimitive.Title data-slot="dialog-title" className={cn("text-lg leading-none font-semibold wrap-anywhere", className)} {...props} />
  );
}

export function DialogDescription({ className, ...props }: ComponentProps<typeof DialogPrimitive.Description>) {
  return (
    <DialogPrimitive.Description
      data-slot="dialog-description"
      className={cn("text-sm text-muted-foreground wrap-anywhere", className)}
      {...props}
    />
  );
}

export const AlertDialog = (props: ComponentProps<typeof AlertDialogPrimitive.Root>) => (
  <AlertDialogPrimitive.Root data-slot="alert-dialog" {...props} />
);

export function AlertDialogContent({
  className,
  size = "default",
  onOutsidePointerDown,
  ...props
}: Omit<ComponentProps<typeof AlertDialogPrimitive.Content>, "onCloseAutoFocus"> & {
  size?: "default" | "sm";
  /** An alert dialog ignores clicks outside it; given this, a press on the overlay calls it. */
  onOutsidePointerDown?: () => void;
}) {
  const focusReturn = useFocusReturn();
  return (
    <AlertDialogPrimitive.Portal>
      <AlertDialogPrimitive.Overlay data-overlay="" className={overlayClass} onPointerDown={onOutsidePointerDown} />
      <AlertDialogPrimitive.Content
        data-slot="alert-dialog-content"
        data-animate="dialog"
        className={cn(dialogFrame, size === "sm" ? "sm:max-w-xs" : "sm:max-w-lg", className)}
        {...props}
        {...focusReturn}
      />
    </AlertDialogPrimitive.Portal>
  );
}

export function AlertDialogHeader({ className, ...props }: ComponentProps<"div">) {
  return (
    <div data-slot="alert-dialog-header" className={cn("flex flex-col gap-2 text-center sm:text-left", className)} {...props} />
  );
}

export function AlertDialogFooter({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      data-slot="alert-dialog-footer"
      className={cn("flex flex-col-reverse gap-2 sm:flex-row sm:justify-end", className)}
      {...props}
    />
  );
}

export function AlertDialogTitle({ className, ...props }: ComponentProps<typeof AlertDialogPrimitive.Title>) {
  return (
    <AlertDialogPrimitive.Title data-slot="alert-dialog-title" className={cn("text-lg font-semibold wrap-anywhere", className)} {...props} />
  );
}

export function AlertDialogDescription({ className, ...props }: ComponentProps<typeof AlertDialogPrimitive.Description>) {
  return (
    <AlertDialogPrimitive.Description
      data-slot="alert-dialog-description"
      className={cn("text-sm text-muted-foreground wrap-anywhere", className)}
      {...props}
    />
  );
}

export function AlertDialogAction({
  className,
  variant = "default",
  ...props
}: ComponentProps<typeof AlertDialogPrimitive.Action> & { variant?: ButtonVariant }) {
  return (
    <AlertDialogPrimitive.Action asChild>
      <Button data-slot="alert-dialog-action" variant={variant} className={className} {...(props as ComponentProps<"button">)} />
    </AlertDialogPrimitive.Action>
  );
}

export function AlertDialogCancel({ className, ...props }: ComponentProps<typeof AlertDialogPrimitive.Cancel>) {
  return (
    <AlertDialogPrimitive.Cancel asChild>
      <Button data-slot="alert-dialog-cancel" variant="outline" className={className} {...(props as ComponentProps<"button">)} />
    </AlertDialogPrimitive.Cancel>
  );
}

// ---------------------------------------------------------------------------------------------
// Popover and tooltip

export const Popover = (props: ComponentProps<typeof PopoverPrimitive.Root>) => (
  <PopoverPrimitive.Root data-slot="popover" {...props} />
);

export const PopoverTrigger = (props: ComponentProps<typeof PopoverPrimitive.Trigger>) => (
  <PopoverPrimitive.Trigger data-slot="popover-trigger" {...props} />
);

/**
 * A popover flips to the other side of its trigger or shifts along it to stay inside the window;
 * where even that leaves too little room, it is no taller than the room there and scrolls inside.
 */
export function PopoverContent({
  className,
  align = "center",
  sideOffset = 4,
  collisionPadding = windowMargin,
  ...props
}: Omit<ComponentProps<typeof PopoverPrimitive.Content>, "onCloseAutoFocus">) {
  const focusReturn = useFocusReturn();
  return (
    <PopoverPrimitive.Portal>
      <PopoverPrimitive.Content
        data-slot="popover-content"
        data-animate="popover"
        align={align}
        sideOffset={sideOffset}
        collisionPadding={collisionPadding}
        className={cn(
          "z-50 max-h-[var(--radix-popover-content-available-height)] w-72 max-w-[var(--radix-popover-content-available-width)] overflow-y-auto rounded-md border bg-popover p-4 text-popover-foreground shadow-md outline-hidden",
          className,
        )}
        {...props}
        {...focusReturn}
      />
    </PopoverPrimitive.Portal>
  );
}

/** Wrap the whole interface once: tooltips show without delay. */
export function TooltipProvider({ children }: { children: ReactNode }) {
  return <TooltipPrimitive.Provider delayDuration={0}>{children}</TooltipPrimitive.Provider>;
}

/**
 * A tooltip with `text` on its single child, which must take a ref (a button or an element). A path
 * or name without a blank wraps between characters rather than run out of the tooltip.
 */
export function Tooltip({
  text,
  side,
  children,
}: {
  text: ReactNode;
  side?: "top" | "right" | "bottom" | "left";
  children: ReactNode;
}) {
  return (
    <TooltipPrimitive.Root data-slot="tooltip">
      <TooltipPrimitive.Trigger data-slot="tooltip-trigger" asChild>
        {children}
      </TooltipPrimitive.Trigger>
      <TooltipPrimitive.Portal>
        <TooltipPrimitive.Content
          data-slot="tooltip-content"
          data-animate="tooltip"
          side={side}
          sideOffset={4}
          collisionPadding={windowMargin}
          className="z-50 w-fit max-w-[min(20rem,var(--radix-tooltip-content-available-width))] rounded-md bg-foreground px-3 py-1.5 text-xs text-balance wrap-anywhere text-background"
        >
          {text}
          <TooltipPrimitive.Arrow className="z-50 size-2.5 translate-y-[calc(-50%_-_2px)] rotate-45 rounded-[2px] bg-foreground fill-foreground" />
        </TooltipPrimitive.Content>
      </TooltipPrimitive.Portal>
    </TooltipPrimitive.Root>
  );
}

// ---------------------------------------------------------------------------------------------
// Progress

export function Progress({
  className,
  value,
  ...props
}: ComponentProps<typeof ProgressPrimitive.Root> & { value: number }) {
  return (
    <ProgressPrimitive.Root
      data-slot="progress"
      value={value}
      className={cn("relative h-2 w-full overflow-hidden rounded-full bg-primary/20", className)}
      {...props}
    >
      <ProgressPrimitive.Indicator
        data-slot="progress-indicator"
        className="h-full w-full flex-1 bg-primary transition-all"
        style={{ transform: `translateX(-${100 - value}%)` }}
      />
    </ProgressPrimitive.Root>
  );
}

// ---------------------------------------------------------------------------------------------
// Inputs

const inputBase =
  "w-full min-w-0 rounded-md border border-input bg-transparent shadow-xs transition-[color,box-shadow] placeholder:text-muted-foreground selection:bg-primary selection:text-primary-foreground disabled:pointer-events-none disabled:cursor-not-allowed disabled:opacity-50 dark:bg-input/30";

export function Input({ className, type = "text", ...props }: ComponentProps<"input">) {
  return (
    <input
      type={type}
      data-slot="input"
      className={cn(inputBase, "h-9 px-3 py-1 text-base md:text-sm", focusRing, className)}
      {...props}
    />
  );
}

export function Textarea({ className, ...props }: ComponentProps<"textarea">) {
  return (
    <textarea
      data-slot="textarea"
      className={cn(inputBase, "field-sizing-content flex min-h-16 px-3 py-2 text-base md:text-sm", focusRing, className)}
      {...props}
    />
  );
}

export function NativeSelect({
  className,
  size = "default",
  ...props
}: Omit<ComponentProps<"select">, "size"> & { size?: "default" | "sm" }) {
  return (
    <div data-slot="native-select-wrapper" className="relative w-full">
      <select
        data-slot="native-select"
        className={cn(
          inputBase,
          "appearance-none py-2 pr-9 pl-3 text-sm",
          size === "sm" ? "h-8 py-1" : "h-9",
          focusRing,
          className,
        )}
        {...props}
      />
      <ChevronDownIcon
        data-slot="native-select-icon"
        aria-hidden="true"
        className="pointer-events-none absolute top-1/2 right-3 size-4 -translate-y-1/2 opacity-50"
      />
    </div>
  );
}

export function NativeSelectOption(props: ComponentProps<"option">) {
  return <option data-slot="native-select-option" className="bg-[Canvas] text-[CanvasText]" {...props} />;
}

// ---------------------------------------------------------------------------------------------
// Calendar

const ghostDay =
  "inline-flex size-8 items-center justify-center rounded-md text-sm font-normal hover:bg-accent hover:text-accent-foreground " +
  focusRing;

export function Calendar({ className, ...props }: ComponentProps<typeof DayPicker>) {
  return (
    <DayPicker
      data-slot="calendar"
      className={cn("bg-background p-3 [[data-slot=popover-content]_&]:bg-transparent", className)}
      classNames={{
        months: "relative flex flex-col gap-4",
        month: "flex w-full flex-col gap-4",
        nav: "absolute inset-x-0 top-0 flex w-full items-center justify-between gap-1",
        button_previous: cn(ghostDay, "aria-disabled:opacity-50"),
        button_next: cn(ghostDay, "aria-disabled:opacity-50"),
        month_caption: "flex h-8 w-full items-center justify-center px-8",
        dropdowns: "flex h-8 w-full items-center justify-center gap-1.5 text-sm font-medium",
        dropdown_root: "relative rounded-md border border-input shadow-xs has-focus:border-ring has-focus:ring-[3px] has-focus:ring-ring/50",
        dropdown: "absolute inset-0 opacity-0",
        caption_label: "flex h-8 items-center gap-1 rounded-md pr-1 pl-2 text-sm font-medium [&>svg]:size-3.5 [&>svg]:text-muted-foreground",
        month_grid: "w-full border-collapse",
        weekdays: "flex",
        weekday: "flex-1 rounded-md text-[0.8rem] font-normal text-muted-foreground select-none",
        week: "mt-2 flex w-full",
        day: "relative size-8 p-0 text-center select-none",
        day_button: ghostDay,
        selected: "[&>button]:bg-primary [&>button]:text-primary-foreground [&>button]:hover:bg-primary",
        today: "[&>button]:bg-accent [&>button]:text-accent-foreground",
        outside: "text-muted-foreground",
        disabled: "text-muted-foreground opacity-50",
        hidden: "invisible",
      }}
      formatters={{
        // Short month names in the platform's own language.
        formatMonthDropdown: (month: Date) => month.toLocaleString(undefined, { month: "short" }),
      }}
      components={{
        Chevron: ({ orientation, className: chevronClass }) =>
          orientation === "left" ? (
            <ChevronLeftIcon className={cn("size-4", chevronClass)} />
          ) : orientation === "right" ? (
            <ChevronRightIcon className={cn("size-4", chevronClass)} />
          ) : (
            <ChevronDownIcon className={cn("size-4", chevronClass)} />
          ),
      }}
      {...props}
    />
  );
}
