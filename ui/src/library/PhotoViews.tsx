// The photos of the current place as a grid, or one at a time in the loupe with its filmstrip. Only
// the rows and tiles near the visible area exist, so a library of tens of thousands stays quick.

import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronLeftIcon, ChevronRightIcon } from "lucide-react";
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent,
  type MouseEvent,
  type RefObject,
} from "react";

import { assetUrl } from "../shared/bridge";
import {
  click,
  filmstripPitch,
  filmstripTileHeight,
  filmstripTileWidth,
  gridBottomPadding,
  gridGap,
  gridLayout,
  gridPadding,
  isComposing,
  keyAction,
  selectAll,
  shownPhoto,
  single,
  step,
  type Place,
  type Selection,
  type View,
} from "../shared/browse";
import { loupePillText, selectionPillText } from "../shared/format";
import { Button, cn, FocusRingOver, Tooltip } from "../shared/kit";
import type { PhotoList } from "./photoList";
import type { PhotoSummary } from "../shared/types";

export interface PhotoPanelProps {
  list: PhotoList;
  selection: Selection;
  place: Place;
  onSelectionChange: (next: Selection, followUp?: () => void) => void;
  onView: (view: View) => void;
  scanning: boolean;
  readingMetadata: boolean;
}

/** The inner width of an element, followed as it changes (0 before the first measurement). */
export function useElementWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const element = ref.current;
    if (element === null) throw new Error("useElementWidth ran before its element was rendered");
    setWidth(element.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setWidth(element.clientWidth));
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}

/**
 * Switching between grid and loupe replaces the focused panel, which leaves the focus nowhere; the
 * new panel takes it then, so the keys go on working.
 */
function useFocusWhenLost(ref: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const active = document.activeElement;
    if (active === null || active === document.body) ref.current?.focus({ preventScroll: true });
  }, [ref]);
}

function usePanelKeys(props: PhotoPanelProps, view: View) {
  const { list, selection, onSelectionChange, onView } = props;
  const listedIds = list.ids;
  return useCallback(
    (event: KeyboardEvent) => {
      if (isComposing(event)) return;
      const action = keyAction(event, view, selection.ids.size > 0);
      if (action === null) return;
      event.preventDefault();
      event.stopPropagation();
      switch (action) {
        case "selectAll":
          return onSelectionChange(selectAll(selection, listedIds));
        case "openLoupe":
          return onView("loupe");
        case "backToGrid":
          return onView("grid");
        case "showPrevious":
          return onSelectionChange(step(selection, listedIds, -1));
        case "showNext":
          return onSelectionChange(step(selection, listedIds, 1));
      }
    },
    [view, listedIds, selection, onSelectionChange, onView],
  );
}

function emptyText(place: Place): string {
  return place.kind === "folder" ? "No photos in this folder." : "No photos in this collection.";
}

const pill =
  "pointer-events-none absolute bottom-3 left-1/2 max-w-[80%] -translate-x-1/2 truncate rounded-full bg-black/60 px-3 py-1 text-xs text-white";

// Both panels are drawn again only when what they show changes, not on every scan progress event
// that redraws the library view around them.
export const Grid = memo(function Grid(props: PhotoPanelProps) {
  const { list, selection, place, onSelectionChange, onView, scanning, readingMetadata } = props;
  const listedIds = list.ids;
  const scrollRef = useRef<HTMLDivElement>(null);
  const width = useElementWidth(scrollRef);
  const { columns, rowHeight } = gridLayout(width);
  const rows = Math.ceil(list.length / columns);
  const onKeyDown = usePanelKeys(props, "grid");
  useFocusWhenLost(scrollRef);

  const virtualizer = useVirtualizer({
    count: rows,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => rowHeight,
    overscan: 2,
    paddingStart: gridPadding,
    paddingEnd: gridBottomPadding,
  });
  useEffect(() => virtualizer.measure(), [virtualizer, rowHeight]);

  // A grid made anew (coming back from the loupe) scrolls the least needed to show the photo the
  // selection shows, once its width and the photos are known; later lists leave the scroll alone.
  const revealed = useRef(false);
  useLayoutEffect(() => {
    const element = scrollRef.current;
    if (revealed.current || element === null || width === 0 || list.length === 0) return;
    revealed.current = true;
    const shown = shownPhoto(selection, listedIds);
    const index = shown === null ? -1 : listedIds.indexOf(shown);
    if (index < 0) return;
    const top = gridPadding + Math.floor(index / columns) * rowHeight;
    const bottom = top + rowHeight - gridGap;
    if (bottom > element.scrollTop + element.clientHeight) element.scrollTop = bottom - element.clientHeight;
    else if (top < element.scrollTop) element.scrollTop = top;
  }, [width, list, selection, listedIds, columns, rowHeight]);

  const onTileClick = (event: MouseEvent, id: number) =>
    onSelectionChange(click(selection, listedIds, id, event.shiftKey, event.ctrlKey));
  const onTileDoubleClick = (id: number) => onSelectionChange(single(id), () => onView("loupe"));

  // The selection holds listed photos only: its size is the count, and one name is enough.
  const onlyName = useMemo(
    () => (selection.ids.size === 1 ? (list.namesOf(selection.ids, 1)[0] ?? null) : null),
    [list, selection],
  );

  return (
    <div className="relative flex min-h-0 flex-1 flex-col">
      <div
        ref={scrollRef}
        role="listbox"
        aria-label="Photos"
        aria-multiselectable="true"
        tabIndex={0}
        onKeyDown={onKeyDown}
        className="peer min-h-0 flex-1 overflow-auto outline-none"
      >
        {list.length === 0 ? (
          <p className="flex h-full items-center justify-center text-muted-foreground">
            {scanning && !readingMetadata ? "Finding photos…" : emptyText(place)}
          </p>
        ) : (
          <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
            {virtualizer.getVirtualItems().map((row) => (
              <div
                key={row.key}
                role="presentation"
                className="absolute inset-x-0 top-0 grid"
                style={{
                  transform: `translateY(${row.start}px)`,
                  height: rowHeight - gridGap,
                  gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
                  gap: gridGap,
                  paddingInline: gridPadding,
                }}
              >
                {rowPhotos(list, row.index, columns).map((photo) => (
                  <Tile
                    key={photo.id}
                    photo={photo}
                    selected={selection.ids.has(photo.id)}
                    onClick={(event) => onTileClick(event, photo.id)}
                    onDoubleClick={() => onTileDoubleClick(photo.id)}
                  />
                ))}
              </div>
            ))}
          </div>
        )}
      </div>
      {list.length > 0 && <div className={pill}>{selectionPillText(list.length, selection.ids.size, onlyName)}</div>}
      <FocusRingOver />
    </div>
  );
});

function rowPhotos(list: PhotoList, row: number, columns: number): PhotoSummary[] {
  const out: PhotoSummary[] = [];
  for (let index = row * columns; index < Math.min((row + 1) * columns, list.length); index += 1) out.push(list.summary(index));
  return out;
}

function tileName(photo: PhotoSummary): string {
  const problems = [
    photo.scanError !== null ? "could not be read" : null,
    photo.writeError !== null ? "last write failed" : null,
  ].filter((part) => part !== null);
  return problems.length === 0 ? photo.name : `${photo.name} (${problems.join(", ")})`;
}

function Tile({
  photo,
  selected,
  onClick,
  onDoubleClick,
  className,
  style,
}: {
  photo: PhotoSummary;
  selected: boolean;
  onClick: (event: MouseEvent) => void;
  onDoubleClick?: () => void;
  className?: string;
  style?: CSSProperties;
}) {
  // Remembered by path: a later scan that makes a new thumbnail gives a new path, which is tried.
  const [brokenPath, setBrokenPath] = useState<string | null>(null);
  const thumbnail = photo.thumbnail;
  const broken = thumbnail.kind === "made" && brokenPath === thumbnail.path;
  const badge = [photo.scanError, photo.writeError].filter((text) => text !== null);
  return (
    <div
      role="option"
      aria-selected={selected}
      aria-label={tileName(photo)}
      title={photo.path}
      data-photo-id={photo.id}
      onClick={onClick}
      onDoubleClick={onDoubleClick}
      style={style}
      className={cn("group relative flex items-center justify-center overflow-hidden bg-muted select-none", className)}
    >
      {thumbnail.kind === "failed" && (
        <span className="text-xs text-muted-foreground" title={thumbnail.detail}>
          No thumbnail
        </span>
      )}
      {thumbnail.kind === "made" &&
        (broken ? (
          <span className="text-xs text-muted-foreground">Cannot show</span>
        ) : (
          <img
            src={assetUrl(thumbnail.path)}
            alt=""
            loading="lazy"
            decoding="async"
            draggable={false}
            onError={() => setBrokenPath(thumbnail.path)}
            className="size-full object-cover"
          />
        ))}
      <span className="pointer-events-none absolute inset-x-0 bottom-0 hidden truncate bg-black/55 px-1 py-0.5 font-mono text-[10px] text-white group-hover:block">
        {photo.name}
      </span>
      {badge.length > 0 && (
        <span
          title={badge.join("\n")}
          className={cn(
            "absolute top-1 right-1 flex size-4 items-center justify-center rounded-full text-[10px] font-bold text-white",
            photo.writeError !== null ? "bg-destructive" : "bg-warning",
          )}
        >
          !
        </span>
      )}
      {selected && <span className="pointer-events-none absolute inset-0 shadow-[inset_0_0_0_3px_var(--primary)]" />}
    </div>
  );
}

export const Loupe = memo(function Loupe(props: PhotoPanelProps) {
  const { list, selection, place, onSelectionChange } = props;
  const listedIds = list.ids;
  const onKeyDown = usePanelKeys(props, "loupe");
  const panelRef = useRef<HTMLDivElement>(null);
  useFocusWhenLost(panelRef);
  const shownId = shownPhoto(selection, listedIds);
  const index = shownId === null ? -1 : listedIds.indexOf(shownId);
  if (shownId !== null && index < 0) throw new Error(`Photo ${shownId} is shown but not in the list`);
  const photo = index >= 0 ? list.summary(index) : null;

  // Inside a positioned box of its own, for the ring drawn over it.
  return (
    <div className="relative flex min-h-0 flex-1 flex-col">
      <div
        ref={panelRef}
        tabIndex={0}
        onKeyDown={onKeyDown}
        className="peer flex min-h-0 flex-1 flex-col outline-none"
        data-view="loupe"
      >
        <div className="relative flex min-h-0 flex-1 items-center justify-center bg-black text-white">
          {photo === null ? (
            <p className="text-white/60">
              {list.length === 0 ? emptyText(place) : "Select a photo to see it here."}
            </p>
          ) : (
            <>
              <LoupeImage key={photo.id} photo={photo} />
              <div className={pill}>{loupePillText(index + 1, list.length, photo.name)}</div>
            </>
          )}
        </div>
        <div className="flex h-[72px] shrink-0 items-center gap-1 border-t bg-sidebar px-1">
          <Tooltip text="Previous photo (←)">
            <span>
              <Button
                variant="ghost"
                size="icon-sm"
                aria-label="Previous photo"
                disabled={photo === null || index === 0}
                onClick={() => onSelectionChange(step(selection, listedIds, -1))}
              >
                <ChevronLeftIcon />
              </Button>
            </span>
          </Tooltip>
          <Filmstrip {...props} shownIndex={index} />
          <Tooltip text="Next photo (→)">
            <span>
              <Button
                variant="ghost"
                size="icon-sm"
                aria-label="Next photo"
                disabled={photo === null || index === list.length - 1}
                onClick={() => onSelectionChange(step(selection, listedIds, 1))}
              >
                <ChevronRightIcon />
              </Button>
            </span>
          </Tooltip>
        </div>
      </div>
      <FocusRingOver />
    </div>
  );
});

function LoupeImage({ photo }: { photo: PhotoSummary }) {
  const [broken, setBroken] = useState(false);
  if (broken) {
    return (
      <p role="alert" className="px-6 text-center text-white/80">
        Tamrel could not show {photo.path}.
      </p>
    );
  }
  return (
    <img
      src={assetUrl(photo.absolutePath)}
      alt={photo.name}
      draggable={false}
      onError={() => setBroken(true)}
      className="absolute inset-0 size-full object-contain p-6"
    />
  );
}

function Filmstrip({ list, selection, onSelectionChange, shownIndex }: PhotoPanelProps & { shownIndex: number }) {
  const listedIds = list.ids;
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    horizontal: true,
    count: list.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => filmstripPitch,
    overscan: 4,
  });
  useEffect(() => {
    if (shownIndex >= 0) virtualizer.scrollToIndex(shownIndex, { align: "auto" });
  }, [virtualizer, shownIndex]);

  return (
    <div
      ref={scrollRef}
      role="listbox"
      aria-label="Filmstrip"
      aria-multiselectable="true"
      aria-orientation="horizontal"
      className="h-14 min-w-0 flex-1 overflow-x-auto overflow-y-hidden"
    >
      <div className="relative h-full" style={{ width: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const photo = list.summary(item.index);
          return (
            <Tile
              key={photo.id}
              photo={photo}
              selected={selection.ids.has(photo.id)}
              onClick={(event) => onSelectionChange(click(selection, listedIds, photo.id, event.shiftKey, event.ctrlKey))}
              className="absolute top-0 left-0"
              style={{
                transform: `translateX(${item.start}px)`,
                width: filmstripTileWidth,
                height: filmstripTileHeight,
              }}
            />
          );
        })}
      </div>
    </div>
  );
}

