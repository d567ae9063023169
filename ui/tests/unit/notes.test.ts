import { describe, expect, it } from 'vitest';
import { parseNotes, parseSpans, type NoteSpan } from '../../src/lib/notes';

const plain = (text: string): NoteSpan => ({ style: 'plain', text });
const bold = (text: string): NoteSpan => ({ style: 'bold', text });
const italic = (text: string): NoteSpan => ({ style: 'italic', text });
const code = (text: string): NoteSpan => ({ style: 'code', text });

describe('parseNotes', () => {
  it.each([
    ['empty text', '', []],
    ['# heading', '# Hello', [{ kind: 'heading', spans: [plain('Hello')] }]],
    ['six #', '###### Deep ##', [{ kind: 'heading', spans: [plain('Deep ##')] }]],
    ['seven #', '####### Deep', [{ kind: 'paragraph', spans: [plain('####### Deep')] }]],
    ['# glued', '#tag', [{ kind: 'paragraph', spans: [plain('#tag')] }]],
    ['lone #', '#', [{ kind: 'paragraph', spans: [plain('#')] }]],
    ['lone dash and number', '-\n1.', [{ kind: 'paragraph', spans: [plain('- 1.')] }]],
    [
      'one list of mixed markers across empty lines',
      '- one\n\n2) two\n\n+ three',
      [{ kind: 'list', items: [[plain('one')], [plain('two')], [plain('three')]] }],
    ],
    [
      'a paragraph splits a list',
      '* a\ntext\n10. b',
      [
        { kind: 'list', items: [[plain('a')]] },
        { kind: 'paragraph', spans: [plain('text')] },
        { kind: 'list', items: [[plain('b')]] },
      ],
    ],
    [
      'indented lines and carriage returns join into one paragraph',
      'first line\r\n    second line\r\n\r\nnext',
      [
        { kind: 'paragraph', spans: [plain('first line second line')] },
        { kind: 'paragraph', spans: [plain('next')] },
      ],
    ],
    [
      'a heading ends a paragraph',
      'intro\n## Fixes\n- crash',
      [
        { kind: 'paragraph', spans: [plain('intro')] },
        { kind: 'heading', spans: [plain('Fixes')] },
        { kind: 'list', items: [[plain('crash')]] },
      ],
    ],
    ['a unicode space after the marker', '#\u00a0Wide', [{ kind: 'heading', spans: [plain('Wide')] }]],
  ])('%s', (_name, text, blocks) => {
    expect(parseNotes(text)).toEqual(blocks);
  });
});

describe('parseSpans', () => {
  it.each([
    [
      'all kinds in order',
      '**Big** news `cfg` and *soft* end',
      [bold('Big'), plain(' news '), code('cfg'), plain(' and '), italic('soft'), plain(' end')],
    ],
    ['underscores inside words', 'snake_case_name and __init__', [plain('snake_case_name and __init__')]],
    ['underscore italic', 'a _word_ here', [plain('a '), italic('word'), plain(' here')]],
    ['unclosed bold', '**never closed', [plain('**never closed')]],
    ['unclosed backtick', 'a `tick', [plain('a `tick')]],
    ['link keeps its label', 'see [the site](https://example.test/x) now', [plain('see '), plain('the site'), plain(' now')]],
    ['link with a blank stays plain', '[label] (addr)', [plain('[label] (addr)')]],
    ['asterisks with blanks', '3 * 4 * 5', [plain('3 * 4 * 5')]],
    ['one letter inside a word', 'wo*r*d', [plain('wo'), italic('r'), plain('d')]],
    ['mark-up is text', '<b>hi</b> &amp;', [plain('<b>hi</b> &amp;')]],
    ['markers never nest', '**a _b_ `c`**', [bold('a _b_ `c`')]],
    ['an asterisk cannot stand inside bold', '**a *b* c**', [plain('*'), italic('a '), plain('b* c**')]],
    ['empty', '', []],
  ])('%s', (_name, text, spans) => {
    expect(parseSpans(text)).toEqual(spans);
  });
});
