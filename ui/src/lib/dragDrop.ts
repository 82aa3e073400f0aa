// Files dragged over the window, as the shell reports them: it delivers
// "drag-drop-event" to the page of the window under the pointer, with the
// paths of the dragged files on "enter" and "drop".
import { listen, type UnlistenFn } from "./ipc";

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: { x: number; y: number } }
  | { type: "over"; position: { x: number; y: number } }
  | { type: "drop"; paths: string[]; position: { x: number; y: number } }
  | { type: "leave" };

export const DRAG_DROP_EVENT = "drag-drop-event";

export function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
  return listen<DragDropEvent>(DRAG_DROP_EVENT, ({ payload }) => handler(payload));
}
