// The content of a confirmation before something that cannot be taken back: a title, what will
// happen, and Cancel beside the destructive action.

import type { ReactNode } from "react";

import {
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "./kit";

export function ConfirmDialogContent({
  title,
  action,
  onAction,
  onOutsidePointerDown,
  children,
}: {
  title: ReactNode;
  action: string;
  onAction: () => void;
  /** Given when a click outside should close the dialog, which an alert dialog never does by itself. */
  onOutsidePointerDown?: () => void;
  children: ReactNode;
}) {
  return (
    <AlertDialogContent onOutsidePointerDown={onOutsidePointerDown}>
      <AlertDialogHeader>
        <AlertDialogTitle>{title}</AlertDialogTitle>
        <AlertDialogDescription asChild>
          <div className="flex flex-col gap-2">{children}</div>
        </AlertDialogDescription>
      </AlertDialogHeader>
      <AlertDialogFooter>
        <AlertDialogCancel>Cancel</AlertDialogCancel>
        <AlertDialogAction variant="destructive" onClick={onAction}>
          {action}
        </AlertDialogAction>
      </AlertDialogFooter>
    </AlertDialogContent>
  );
}
