export function Spinner({ size }: { size?: number }) {
  const style = size ? { width: `${size}px`, height: `${size}px` } : undefined;
  return <span class="kt-spinner" style={style} aria-hidden="true" />;
}
