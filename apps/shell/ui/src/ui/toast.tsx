// The toast: one line at the bottom centre; the shell clears it after a while.
export function Toast({ text }: { text: string | null }) {
  return (
    <div class={text ? 'kt-toast show' : 'kt-toast'} role="status" aria-hidden={text ? undefined : 'true'}>
      {text ?? ''}
    </div>
  );
}
