// The display rules every screen shares.
export * from './words';
export * from './aimap';
export * from './events';
export * from './time';
