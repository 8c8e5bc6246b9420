export function Toast({ text }: { text: string }) {
  return (
    <div class="qv-toast" role="status">
      {text}
    </div>
  );
}
