// The first page: the product's name. The screens come with their own work.
export function App() {
  return (
    <main style="font-family: system-ui, sans-serif; display: flex; align-items: center; justify-content: center; height: 100vh; margin: 0; gap: 16px; color: #16233a;">
      <img src="/kestrelon.svg" width={48} height={48} alt="" />
      <h1 style="font-size: 28px; font-weight: 600;">Kestrelon Vantle</h1>
    </main>
  );
}
