#!/usr/bin/env python3
"""The layer and symbol checks find what they are there to find."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402
import check_symbols  # noqa: E402


class LayerCheck(unittest.TestCase):
    def tree(self, areas, layers, files):
        root = tempfile.mkdtemp()
        build = os.path.join(root, 'build')
        os.makedirs(build)
        with open(os.path.join(build, 'vexa_areas.txt'), 'w') as f:
            for name, uses in areas.items():
                f.write('vexa_%s|%s|runtime/src/%s|%s\n' % (name, name, name, ' '.join(uses)))
        with open(os.path.join(build, 'vexa_layers.txt'), 'w') as f:
            f.write('\n'.join(layers) + '\n')
        for path, text in files.items():
            full = os.path.join(root, 'runtime/src', path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as f:
                f.write(text)
        return root, build

    def problems(self, areas, layers, files):
        root, build = self.tree(areas, layers, files)
        return check_layers.check(root, build)

    def test_clean_tree(self):
        p = self.problems({'config': [], 'kernel': ['config']}, ['config', 'kernel'],
                          {'config/log.h': '', 'kernel/k.cpp': '#include "config/log.h"\n'})
        self.assertEqual(p, [])

    def test_faults(self):
        cases = [
            ('undeclared include', {'config': [], 'kernel': []}, ['config', 'kernel'],
             {'config/log.h': '', 'kernel/k.cpp': '#include "config/log.h"\n'}, 'does not use config'),
            ('use of a higher layer', {'config': ['kernel'], 'kernel': []}, ['config', 'kernel'],
             {'config/c.cpp': '', 'kernel/k.h': ''}, 'of a higher layer'),
            ('areas using each other', {'a': ['b'], 'b': ['a']}, ['a b'],
             {'a/a.h': '', 'b/b.h': ''}, 'use each other'),
            ('area in no layer', {'config': []}, ['config'],
             {'config/c.h': '', 'extra/e.h': ''}, 'in no layer'),
            ('stand-in header included', {'kernel': []}, ['kernel'],
             {'kernel/k.cpp': '#include "standins/standin_controls.h"\n', 'standins/standin_controls.h': ''},
             'stand-in header'),
        ]
        for name, areas, layers, files, expected in cases:
            with self.subTest(name):
                p = self.problems(areas, layers, files)
                self.assertTrue(any(expected in x for x in p), p)


class SymbolCheck(unittest.TestCase):
    def test_weak_and_strong_of_one_name(self):
        symbols = check_symbols.parse_nm(
            '0000 W vexa::services::set_vsync_keep_pending(unsigned int)\n'
            '0010 T vexa::services::set_vsync_keep_pending(int)\n'
            '0020 T vexa::services::set_vsync_hz(double)\n'
            '0030 W std::vector<int, std::allocator<int> >::push_back(int const&)\n')
        clashes = check_symbols.weak_strong_clashes(symbols)
        self.assertEqual([c[0] for c in clashes], ['vexa::services::set_vsync_keep_pending'])

    def test_stand_in_with_a_real_twin(self):
        standins = check_symbols.parse_nm('0 T vexa::audio::sink_summary[abi:cxx11]()\n'
                                          '0 T vexa::standin::note_call(char const*)\n'
                                          '0 T install_movie_hooks()\n')
        areas = [('libvexa_audio.a', check_symbols.parse_nm('0 T vexa::audio::sink_summary[abi:cxx11](int)\n')),
                 ('libvexa_play.a', check_symbols.parse_nm('0 T vexa::standin::note_call(char const*)\n'))]
        twins = check_symbols.standin_twins(standins, areas)
        self.assertEqual([(t[0], t[2]) for t in twins],
                         [('libvexa_audio.a', 'vexa::audio::sink_summary[abi:cxx11](int)')])

    def test_base_name_keeps_template_arguments(self):
        self.assertEqual(check_symbols.base_name('f<void (int)>::g(int)'), 'f<void (int)>::g')
        self.assertIsNone(check_symbols.base_name('vexa::prof::trace_on'))


if __name__ == '__main__':
    unittest.main()
