// The records the services send, generated from src/app/records.table.
export * from './types.gen';
