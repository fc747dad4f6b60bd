import { ScreenHeader } from '../ui';

// A section whose screen this build does not have yet.
export function Placeholder({ title }: { title: string }) {
  return (
    <>
      <ScreenHeader title={title} />
      <p class="kt-placeholder">This screen is not part of this build yet.</p>
    </>
  );
}
