declare module 'virtual:vendors' {
  const rows: { label: string; icon: { color: string; letter: string } | null }[];
  export default rows;
}
