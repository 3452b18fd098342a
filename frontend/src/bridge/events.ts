// The program's events the page listens to, generated from src/app/events.table:
// each payload as it comes off the event stream, the JSON of the payload type
// the event is sent with, or null when none was sent or it could not be read.
export type { PageEvent, PageEvents } from './events.gen';
