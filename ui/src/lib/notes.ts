// Release notes: a small subset of Markdown parsed into blocks and spans,
// which the view sets as text only.

export type NoteStyle = 'bold' | 'italic' | 'code' | 'plain';

export interface NoteSpan {
  style: NoteStyle;
  text: string;
}

export type NoteBlock =
  | { kind: 'paragraph'; spans: NoteSpan[] }
  | { kind: 'heading'; spans: NoteSpan[] }
  | { kind: 'list'; items: NoteSpan[][] };

const HEADING = /^#{1,6}\s+(.*)$/su;
const LIST_ITEM = /^(?:[-*+]|\d+[.)])\s+(.*)$/su;

// Tried in this order at each position: bold, code, italic with asterisks,
// italic with underscores outside words, link (its address dropped).
const SPAN =
  /\*\*([^*]+)\*\*|`([^`]+)`|\*([^*\s][^*]*)\*|(?<![A-Za-z0-9_])_([^_\s][^_]*)_(?![A-Za-z0-9_])|\[([^\]]+)\]\([^)]*\)/gu;

export function parseSpans(text: string): NoteSpan[] {
  const spans: NoteSpan[] = [];
  const plain = (from: number, to: number): void => {
    if (to > from) spans.push({ style: 'plain', text: text.slice(from, to) });
  };
  let last = 0;
  for (const match of text.matchAll(SPAN)) {
    const at = match.index;
    plain(last, at);
    const [, bold, code, starItalic, lineItalic, label] = match;
    if (bold !== undefined) spans.push({ style: 'bold', text: bold });
    else if (code !== undefined) spans.push({ style: 'code', text: code });
    else if (starItalic !== undefined) spans.push({ style: 'italic', text: starItalic });
    else if (lineItalic !== undefined) spans.push({ style: 'italic', text: lineItalic });
    else spans.push({ style: 'plain', text: label ?? '' });
    last = at + match[0].length;
  }
  plain(last, text.length);
  return spans;
}

export function parseNotes(text: string): NoteBlock[] {
  const blocks: NoteBlock[] = [];
  let lines: string[] = [];
  const endParagraph = (): void => {
    if (lines.length === 0) return;
    blocks.push({ kind: 'paragraph', spans: parseSpans(lines.join(' ')) });
    lines = [];
  };
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '') {
      endParagraph();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      endParagraph();
      blocks.push({ kind: 'heading', spans: parseSpans(heading[1]!) });
      continue;
    }
    const item = LIST_ITEM.exec(line);
    if (item) {
      endParagraph();
      const previous = blocks[blocks.length - 1];
      const spans = parseSpans(item[1]!);
      if (previous?.kind === 'list') previous.items.push(spans);
      else blocks.push({ kind: 'list', items: [spans] });
      continue;
    }
    lines.push(line);
  }
  endParagraph();
  return blocks;
}
