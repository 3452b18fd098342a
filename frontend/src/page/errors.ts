// Turning failures into the texts the user and the log see.

// The text of a failed call: the error's message when it has one, else the value as text.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string')
    return (err as { message: string }).message;
  return String(err);
}

// The text of an uncaught error or rejection reason for the log.
export function thrownText(value: unknown): string {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  if (typeof value === 'string') return value;
  if (value instanceof Error) {
    let text = `${value.name}: ${value.message}`;
    const frames = (value.stack ?? '')
      .split('\n')
      .map((line) => line.trim())
      .filter((line) => line !== '' && !line.startsWith(`${value.name}:`))
      .slice(0, 2);
    if (frames.length > 0) text += ` (${frames.join(' ← ')})`;
    return text;
  }
  let json = '';
  try {
    json = JSON.stringify(value) ?? '';
  } catch {
    json = '';
  }
  if (json !== '' && json !== '{}') return json;
  const ctor = (value as { constructor?: { name?: unknown } }).constructor?.name;
  const kind = typeof ctor === 'string' && ctor !== '' ? ctor : typeof value;
  return `${kind} with no readable message`;
}

const clock = (d: Date): string => `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;

// A save that found the program gone: what is lost since when, and what to do.
export function stoppedWhileUnsaved(since: Date | null): string {
  const lost = since ? `your last changes since ${clock(since)} are not saved` : 'your last changes are not saved';
  return `Pellinor has stopped: ${lost}. Start it again and reload this page.`;
}
